/*
 * Keeps requests for upcoming folders and files in flight on one SFTP session while a depth-first
 * walk takes them in key order. The walk calls at() as it moves, which drops what it has passed;
 * entered() hands over a folder's entries, and scan() takes the nearest entry not yet looked at,
 * asks planner_ about it and may start a job. step() and progress() receive replies, and
 * dispatch() finds the job of each through byRequest_. That map holds plain pointers, so a dropped
 * job lives on in dropped_ until its last reply. busy_, listingBytes_ and fileBytes_ are totals
 * the jobs' own amounts are bound to.
 */
#include "mirror/prefetch.h"

#include "mirror/prefetch_job.h"

using namespace prefetch;

// The byte bound is cut to kAheadBytes for jobs asked ahead; listing() puts the walk's own bound
// on a job it starts at its turn.
Prefetcher::Prefetcher(sftp::Client& client, ListingBound bound, EntryPlanner planner, bool ungzip)
    : client_(client), bound_{bound.Entries, std::min<uint64_t>(bound.Bytes, kAheadBytes)},
      planner_(std::move(planner)), ungzip_(ungzip) {}

Prefetcher::~Prefetcher() { stop(); }

// Slow links get longer: a 500 ms round trip allows 32 s if kAheadMaxAge is less, and from about
// 0.94 s on the cap of 60 s holds.
std::chrono::nanoseconds aheadMaxAge(std::chrono::nanoseconds roundTrip) {
  std::chrono::nanoseconds age = std::max<std::chrono::nanoseconds>(kAheadMaxAge, 64 * roundTrip);
  return std::min<std::chrono::nanoseconds>(age, std::chrono::seconds(60));
}

uint64_t Prefetcher::recordCost(const Job& j) {
  // A listing's scan region too: its two paths, the remote one as long.
  uint64_t region = j.Folder ? sizeof(Region) + 2 * (j.Path.capacity() + 1) : 0;
  return sizeof(Job) + j.Path.capacity() + j.Key.capacity() * sizeof(uint32_t) + region;
}

// A job takes one place in busy_ however many requests it has out, and keeps it while its handle
// is open.
void Prefetcher::recount(Job& j) {
  bool busy = j.Due > 0 || j.HasHandle;
  if (busy && j.InFlight.amount() == 0)
    j.InFlight.add(1);
  else if (!busy)
    j.InFlight.clear();
}

bool Prefetcher::othersBusy(const Job& j) const { return busy_ > j.InFlight.amount(); }

void Prefetcher::sent(Job& j, uint32_t id) {
  byRequest_[id] = &j;
  j.LastReq = id;
  ++j.Due;
  recount(j);
}

void Prefetcher::closeHandle(Job& j) {
  if (j.HasHandle) client_.closeUnawaited(j.Handle);
  j.HasHandle = false;
  recount(j);
}

// The key must be free in jobs_: assigning over a job with replies due would free it while
// byRequest_ still points to it.
Prefetcher::Job& Prefetcher::start(bool folder, const WalkKey& key, const std::string& path, bool turn) {
  auto j = std::make_unique<Job>();
  j->InFlight.bind(busy_);
  j->Record.bind(fileBytes_);
  j->Listed.bind(listingBytes_);
  j->HeldRoom.bind(fileBytes_);
  j->ReadRoom.bind(fileBytes_);
  j->Folder = folder;
  j->Key = key;
  j->Path = path;
  j->Turn = turn;
  j->Ahead = !turn;
  j->Since = Clock::now();
  j->Bound = bound_;
  // Read before the first sent(), which would count this job itself.
  j->Beside = busy_ > 0;
  Job& ref = *j;
  jobs_[key] = std::move(j);
  if (folder) {
    ref.OpenReq = client_.queueOpenDir(path);
    sent(ref, ref.OpenReq);
  } else {
    ref.OpenReq = client_.queueOpen(path);
    sent(ref, ref.OpenReq);
    sent(ref, client_.queueStat(path));
  }
  ref.OpenedBy = ref.OpenReq;
  if (!turn) ref.Record.add(recordCost(ref));
  return ref;
}

void Prefetcher::release(Job& j) {
  j.Listed.clear();
  j.Record.clear();
  j.HeldRoom.clear();
  std::string().swap(j.Held);
  // With replies still due the handle stays open; dispatch() closes it after the last one.
  if (j.Due == 0) closeHandle(j);
}

void Prefetcher::drop(std::map<WalkKey, std::unique_ptr<Job>>::iterator it) {
  std::unique_ptr<Job> j = std::move(it->second);
  jobs_.erase(it);
  paused_.erase(j->Key);
  // What was scanned of a listing goes with it.
  if (j->Folder) {
    for (auto r = regions_.lower_bound(j->Key); r != regions_.end() && keyWithin(r->first, j->Key);)
      r = regions_.erase(r);
  }
  j->Dropped = true;
  release(*j);
  if (j->Due > 0) dropped_.push_back(std::move(j));
}

// A folder's key sorts directly before those of its contents, {2} then {2,0} and {2,5}, so one run
// from lower_bound covers the subtree.
void Prefetcher::dropWithin(const WalkKey& key) {
  for (auto it = jobs_.lower_bound(key); it != jobs_.end() && keyWithin(it->first, key);) {
    auto next = std::next(it);
    drop(it);
    it = next;
  }
  for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
}

void Prefetcher::at(const WalkKey& key) {
  walkAt_ = key;
  while (!jobs_.empty() && jobs_.begin()->first < key) drop(jobs_.begin());
  while (!aged_.empty() && aged_.begin()->first < key) aged_.erase(aged_.begin());
  // The next listings the walk comes to, when they grow old, are asked
  // for again before their turns (see listing()).
  size_t looked = 0;
  for (auto it = jobs_.upper_bound(key); it != jobs_.end() && looked < kRefreshAhead; ++it) {
    Job& j = *it->second;
    if (!j.Folder) continue;
    ++looked;
    // Refreshing at half the allowed age gives the new listing time to arrive before the old one
    // expires.
    if (j.St != Job::Done || !j.Ahead || aged_.count(j.Key) || Clock::now() - j.Since < maxAge() / 2)
      continue;
    if (busy_ + 1 >= limit_ || serial_ || holdScan_) break;
    WalkKey k = j.Key;
    std::string path = j.Path;
    // Only the pointer moves, so a region that points into the old entries stays valid while the
    // new listing is under way.
    aged_[k] = std::move(it->second);
    jobs_.erase(it);
    start(true, k, path, false);
    it = jobs_.find(k);
  }
  for (auto r = regions_.begin(); r != regions_.end();) {
    const WalkKey& k = r->first;
    if (keyWithin(key, k) && key.size() > k.size()) {
      // The scan never lags behind the walk: at key {2,5} the region of {2} goes on from entry 6
      // or later.
      r->second.Next = std::max<uint32_t>(r->second.Next, key[k.size()] + 1);
      if (r->second.Entered && r->second.Next >= r->second.Count && k.size() > kRescanDepth)
        r = regions_.erase(r);
      else
        ++r;
    } else if (k < key) {
      r = regions_.erase(r);
    } else {
      ++r;
    }
  }
}

void Prefetcher::entered(const WalkKey& key, std::vector<DirEntry>& entries, FolderPaths paths) {
  if (serial_) return;
  auto r = regions_.find(key);
  // The region holds a raw pointer into the entries, so it counts as the same listing only if the
  // buffer is the very one the walk holds. Moving the vector out of the job keeps that buffer. The
  // walk must leave it in place while the region exists.
  if (r != regions_.end() && r->second.Ready && r->second.Entries == entries.data() &&
      r->second.Count == entries.size()) {
    r->second.Entered = true;
    if (r->second.Next >= r->second.Count && key.size() > kRescanDepth) regions_.erase(r);
    return;
  }
  // Listed again at its turn: what was asked ahead from the old listing goes.
  for (auto it = jobs_.upper_bound(key); it != jobs_.end() && keyWithin(it->first, key);) {
    auto next = std::next(it);
    drop(it);
    it = next;
  }
  for (auto q = regions_.lower_bound(key); q != regions_.end() && keyWithin(q->first, key);) q = regions_.erase(q);
  if (entries.empty()) return;
  regions_[key] = Region{std::move(paths), entries.data(), entries.size(), 0, true, true};
}

void Prefetcher::notEntered(const WalkKey& key) { dropWithin(key); }

// Looks at one entry, the nearest in walk order over all ready regions. False means that none is
// left or that the scan must wait for room; true does not mean a request went out.
bool Prefetcher::scanOne() {
  Region* best = nullptr;
  const WalkKey* bestKey = nullptr;
  for (auto& [k, r] : regions_) {
    if (!r.Ready || r.Next >= r.Count) continue;
    if (!best || placeBefore(k, r.Next, *bestKey, best->Next)) {
      best = &r;
      bestKey = &k;
    }
  }
  if (!best) return false;
  uint32_t i = best->Next++;
  DirEntry& e = best->Entries[i];
  WalkKey key = *bestKey;
  key.push_back(i);
  // A folder the walk is in goes from the scan once all of it was looked at.
  auto done = [&] {
    // key is one longer than the region's own key, hence the + 1. After this call best may be
    // gone.
    if (best->Entered && best->Next >= best->Count && key.size() > kRescanDepth + 1)
      regions_.erase(WalkKey(key.begin(), key.end() - 1));
    return true;
  };
  if (key < walkAt_ || key == walkAt_) return done();
  EntryPlan p = planner_(e, best->Paths);
  if (p.What == EntryPlan::Skip) return done();
  auto it = jobs_.find(key);
  if (p.What == EntryPlan::File) {
    if (it == jobs_.end() && !filesOff_) start(false, key, p.RPath, false);
    return done();
  }
  if (it == jobs_.end()) {
    if (listingsOff_) return done();  // listed at its turn, scanned from there
    // Past half the room, a listing would likely be dropped as too much:
    // the one farthest ahead makes way for this nearer one (it is listed at
    // its turn instead); with none farther, the scan waits here.
    while (listingBytes_ >= kAheadBytes / 2) {
      auto far = jobs_.end();
      for (auto r = jobs_.rbegin(); r != jobs_.rend() && key < r->first; ++r)
        if (r->second->Folder && !r->second->Turn) {
          far = std::prev(r.base());
          break;
        }
      if (far == jobs_.end()) {
        // Hands the entry back, so that the next scan looks at it again.
        --best->Next;
        return false;
      }
      // Its folder's scan comes back to it once the nearer ones are asked.
      WalkKey parent(far->first.begin(), far->first.end() - 1);
      uint32_t index = far->first.back();
      drop(far);
      // If {4,7} is dropped while region {4} stands at 9, it goes back to 7. Entry 8 is then
      // looked at twice, but its job is found in jobs_ and not started again.
      if (auto r = regions_.find(parent); r != regions_.end() && r->second.Next > index) r->second.Next = index;
    }
    start(true, key, p.RPath, false);
    it = jobs_.find(key);
  }
  // A listing still under way leaves the region unready; onListingReply fills in the entries when
  // it is done.
  Region r{FolderPaths{std::move(p.RPath), std::move(p.LPath), false}, nullptr, 0, 0, false, false};
  if (it->second->St == Job::Done) {
    r.Entries = it->second->L.Entries.data();
    r.Count = it->second->L.Entries.size();
    r.Ready = true;
  }
  // Must run before key is moved from, since it derives the parent's key from it.
  done();
  regions_.emplace(std::move(key), std::move(r));
  return true;
}

// A call looks at no more entries than there are free places, even when they start nothing: with
// limit_ 8 and busy_ 3, at most four.
void Prefetcher::scan() {
  if (!planner_ || serial_ || holdScan_ || client_.handlesRepeated()) return;
  // Jobs done ahead wait for their turns outside the count, their records
  // and data within kAheadFileBytes. One place stays for the job at the
  // walk's turn.
  for (size_t looked = busy_ + 1; looked < limit_ && busy_ + 1 < limit_ && aheadRoom(fileBytes_); ++looked)
    if (!scanOne()) break;
}

void Prefetcher::failJob(Job& j, Error e) {
  if (j.Due == 0) closeHandle(j);
  j.Listed.clear();
  j.L = Listing{};
  j.St = Job::Failed;
  j.Why = keptAhead(j.Turn, std::move(e));
}

// For a lost session: no more replies are expected and handles are forgotten, not closed. Listings
// already done keep their entries; a file cut short is marked Done with CopyError set.
void Prefetcher::failAll() {
  byRequest_.clear();
  dropped_.clear();
  paused_.clear();
  for (auto& [k, j] : jobs_) {
    // Due and HasHandle are reset first, so that failJob() finds no handle to close.
    j->Due = 0;
    j->HasHandle = false;
    recount(*j);
    if (j->Folder) {
      if (j->St != Job::Done) failJob(*j, Error{sftp::kConnectionLost});
    } else if (j->St == Job::Opening) {
      j->St = Job::Failed;
      j->Why = Error{sftp::kConnectionLost};
    } else if (!j->Eof && !j->CopyError) {
      j->CopyError = Error{sftp::kConnectionLost};
      j->St = Job::Done;
    }
    if (j->Plan && !j->Plan->finished()) j->Plan.reset();
  }
}

void Prefetcher::dispatch(const sftp::Reply& r) {
  auto it = byRequest_.find(r.Id);
  // Every request the walk has out is one of these.
  if (it == byRequest_.end()) return failAll();
  Job& j = *it->second;
  byRequest_.erase(it);
  --j.Due;
  if (j.Dropped) {
    // The open may succeed after the drop; its handle is picked up here only to be closed.
    if (r.Id == j.OpenReq && j.St == Job::Opening) {
      auto h = client_.handleOf(r);
      if (h.ok()) {
        j.HasHandle = true;
        j.Handle = std::move(h).value();
      }
    }
    if (j.Due > 0) return;
    if (j.HasHandle) client_.closeUnawaited(j.Handle);
    auto d = std::find_if(dropped_.begin(), dropped_.end(), [&](const std::unique_ptr<Job>& p) { return p.get() == &j; });
    if (d != dropped_.end()) dropped_.erase(d);
    return;
  }
  if (r.RoundTrip.count() > 0 && (roundTrip_.count() == 0 || r.RoundTrip < roundTrip_)) roundTrip_ = r.RoundTrip;
  // Updated before the handler runs, because onListingReply decides from it whether a failure is
  // worth asking again alone.
  j.Beside = j.Beside || othersBusy(j);
  if (j.Folder)
    onListingReply(j, r);
  else
    onFileReply(j, r);
  // Left until after the handler, so a job that queues its next request keeps its place in
  // between.
  recount(j);
}

// Waits for one reply if any is due. False means the session is lost, and callers' wait loops must
// end on it.
bool Prefetcher::step() {
  // What may be asked for ahead goes out with what the walk waits for.
  scan();
  if (byRequest_.empty()) return client_.alive();
  auto r = client_.receive();
  if (!r.ok()) {
    failAll();
    return false;
  }
  dispatch(*r);
  scan();
  if (!client_.flush().ok()) failAll();
  return client_.alive();
}

// Takes only replies that are already arriving, so unlike step() it does not wait when there are
// none.
void Prefetcher::progress() {
  while (!byRequest_.empty() && client_.replyArriving()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
  scan();
  if (!client_.flush().ok()) failAll();
}

// Clears the session for a request that must run alone: unfinished jobs are dropped and their
// replies drained, while finished ones stay for their turns.
void Prefetcher::quiesce() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto next = std::next(it);
    if (it->second->Due > 0 || it->second->HasHandle) drop(it);
    it = next;
  }
  while (!byRequest_.empty() && client_.alive()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
}

void Prefetcher::goSerial() {
  serial_ = true;
  while (!jobs_.empty()) drop(jobs_.begin());
  regions_.clear();
  // Aged listings were done when set aside, with no reply due, so they can be freed without
  // drop().
  aged_.clear();
  quiesce();
}

Prefetcher::Trust Prefetcher::trust(const Job& j) {
  // An open sent after its last request can only have repeated the handle
  // once all that came through it was answered.
  uint32_t mark = j.LastReq + 1;
  bool waited = false;
  // step() may send further opens meanwhile, but those come after the mark and do not prolong the
  // wait.
  while (client_.opensOutBefore(mark) && !byRequest_.empty()) {
    waited = true;
    if (!step()) break;
  }
  if (client_.handleRepeated(j.OpenedBy)) return Trust::Repeated;
  if (client_.opensOutBefore(mark) || (waited && !client_.alive())) return Trust::Unknown;
  return Trust::Sound;
}

void Prefetcher::stop() {
  while (!jobs_.empty()) drop(jobs_.begin());
  regions_.clear();
  aged_.clear();
  // Drains the replies still owed, which also lets dispatch() close the handles of dropped jobs.
  while (!byRequest_.empty() && client_.alive()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
  byRequest_.clear();
  dropped_.clear();
}
