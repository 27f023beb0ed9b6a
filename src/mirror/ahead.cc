#include "mirror/ahead.h"

#include <algorithm>

#include "mirror/gzip.h"
#include "mirror/local_names.h"
#include "platform/path.h"
#include "sftp/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxReaders = kMaxReadWindow - 1;
constexpr uint64_t kEmptyReplyCost = 1024;
// The names of one reply are kept for the next only up to this many.
constexpr size_t kKeptNames = 256;
// How many of the next listings are looked at for growing old.
constexpr size_t kRefreshAhead = 8;
constexpr char kDroppedText[] = "dropped";  // over kAheadBytes, or behind the walk

Error tooLong(const std::string& path) { return Error{"sftp: listing of " + path + " is longer than the walk takes"}; }

// Whether key + [index] comes before other + [otherIndex].
bool placeBefore(const WalkKey& a, uint32_t ai, const WalkKey& b, uint32_t bi) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i <= n; ++i) {
    uint32_t x = i < a.size() ? a[i] : ai, y = i < b.size() ? b[i] : bi;
    if (x != y) return x < y;
    if (i == a.size() || i == b.size()) return a.size() < b.size();
  }
  return false;
}

// A refusal that says something about the path itself, whatever else is
// open: no reason to ask again alone.
bool verdict(const sftp::Reply& r) {
  if (r.Type != static_cast<uint8_t>(sftp::Fxp::Status)) return false;
  uint32_t code = sftp::statusCode(r.Body);
  return code == sftp::kFxNoSuchFile || code == sftp::kFxPermissionDenied;
}

bool sameEntries(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DirEntry& x, const DirEntry& y) {
    return x.Name == y.Name && x.Size == y.Size && x.IsDir == y.IsDir;
  });
}

bool aheadRoom(uint64_t held) { return held + sftp::kBlockSize <= kAheadFileBytes; }

// Where the local file system ignores case, the later of two names that
// differ only in case would land on the first one's file: only the first
// is kept, so that neither the walk nor the requests ahead touch the other.
// Unpacked, "x.gz" lands as "x" too, so that name is the entry's as well.
void dropCaseTwins(Listing& l, bool ungzip) {
  if (!kLocalNamesIgnoreCase) return;
  TakenNames taken;
  std::erase_if(l.Entries, [&](const DirEntry& e) {
    if (!localNameStorable(e.Name)) return false;
    if (!taken.take(1, {}, e.Name)) return true;
    bool unpack = ungzip && !e.IsDir && hasGzSuffix(e.Name);
    return unpack && !taken.take(1, {}, std::string_view(e.Name).substr(0, e.Name.size() - 3));
  });
}

}  // namespace

bool keyWithin(const WalkKey& a, const WalkKey& folder) {
  return a.size() >= folder.size() && std::equal(folder.begin(), folder.end(), a.begin());
}

Status addNames(Listing& out, const std::vector<sftp::NameEntry>& names, ListingBound bound, const std::string& path) {
  out.CountedEntries += names.empty() ? kEmptyReplyCost : names.size();
  for (auto& n : names) out.CountedBytes += listingEntryCost(lastNameElement(n.Name).size());
  if (out.CountedEntries > bound.Entries || out.CountedBytes > bound.Bytes) return tooLong(path);
  for (auto& n : names) {
    std::string_view name = lastNameElement(n.Name);
    if (!usableEntryName(name)) continue;
    DirEntry e;
    e.Size = n.Attributes.HasSize ? static_cast<int64_t>(n.Attributes.Size) : 0;
    e.IsDir = n.Attributes.HasPermissions && (n.Attributes.Permissions & 0xF000) == 0x4000;
    e.Name.assign(name);
    out.Entries.push_back(std::move(e));
  }
  return okStatus();
}

Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound, bool ungzip) {
  auto handle = client.openDir(path);
  if (!handle.ok()) return handle.error();
  std::vector<sftp::NameEntry> names;
  Listing out;
  Status st;
  for (bool eof = false; !eof;) {
    names.clear();
    st = client.readDir(*handle, names, eof);
    if (!st.ok() || eof) break;
    st = addNames(out, names, bound, path);
    if (!st.ok()) break;
  }
  client.closeUnawaited(*handle);  // its outcome changes nothing
  if (!st.ok()) return st.error();
  dropCaseTwins(out, ungzip);
  return out;
}

// One listing or one file, from its first request to its turn.
struct AheadMachine::Job {
  bool Folder = false;
  // Opening: OPENDIR, or OPEN and STAT, out. Reading: a READDIR or a READ
  // out (or, at its turn, the parallel readers). Paused: a small file ahead
  // waiting for room to hold more. Waiting: a large file, open, waiting for
  // its turn. Done: a listing whole, a file read to its end or failed while
  // reading; Failed: the listing or the OPEN failed.
  enum State { Opening, Reading, Paused, Waiting, Done, Failed } St = Opening;
  WalkKey Key;
  std::string Path;
  bool Turn = false;     // the walk waits for it
  bool Dropped = false;  // forgotten: only its replies still due are taken
  bool HasHandle = false;
  std::string Handle;
  size_t Due = 0;  // requests out whose replies are due
  uint32_t OpenReq = 0;
  Clock::time_point Since;  // when it was asked for, or a listing came whole
  std::optional<Error> Why;
  bool RetryAlone = false;  // failed beside others, not for a reason of its own
  bool Ahead = false;       // asked for before its turn, under bound_
  bool TooMuch = false;     // past what it may hold ahead
  // A listing: what came, and its share of listingBytes_.
  Listing L;
  ListingBound Bound{};
  uint64_t CountedAhead = 0;
  uint64_t Record = 0;  // what the record itself costs, counted in fileBytes_
  // A file.
  bool StatDue = false;
  sftp::Attrs Attrs;
  std::optional<Error> StatError;
  std::string Held;  // data ahead of its turn, counted in fileBytes_
  uint64_t Offset = 0;
  bool ReadOut = false, Eof = false;
  std::optional<Error> CopyError;
  File* Out = nullptr;  // at its turn, once the local file is there
  std::unique_ptr<ReadPlan> Plan;
  size_t Window = 1, Batch = 2;
  std::chrono::nanoseconds RoundTrip = std::chrono::nanoseconds::max(), PerBlock{0};
  Clock::time_point FirstBlock;
  uint64_t Blocks = 0;

  bool large() const {
    bool regular = Attrs.HasPermissions && (Attrs.Permissions & 0xF000) == 0x8000;
    return regular && Attrs.HasSize && Attrs.Size > sftp::kBlockSize;
  }
  bool copyOver() const {
    if (Plan) return Plan->finished();
    return Due == 0 && (Eof || CopyError.has_value());
  }
};

// Entries of a folder ahead of the walk still to be looked at: a listing
// held by a job, or a folder the walk is in.
struct AheadMachine::Region {
  FolderPaths Paths;
  DirEntry* Entries = nullptr;  // null while its listing is under way
  size_t Count = 0;
  uint32_t Next = 0;
  bool Ready = false;
};

AheadMachine::AheadMachine(sftp::Client& client, ListingBound bound, EntryPlanner planner, bool ungzip)
    : client_(client), bound_{bound.Entries, std::min<uint64_t>(bound.Bytes, kAheadBytes)},
      planner_(std::move(planner)), ungzip_(ungzip) {}

AheadMachine::~AheadMachine() { stop(); }

size_t AheadMachine::aheadJobs() const {
  size_t n = 0;
  for (auto& [k, j] : jobs_) n += !j->Turn && j->St != Job::Done && j->St != Job::Failed;
  return n;
}

uint64_t AheadMachine::recordCost(const Job& j) {
  // A listing's scan region too: its two paths, the remote one as long.
  uint64_t region = j.Folder ? sizeof(Region) + 2 * (j.Path.capacity() + 1) : 0;
  return sizeof(Job) + j.Path.capacity() + j.Key.capacity() * sizeof(uint32_t) + region;
}

bool AheadMachine::othersBusy(const Job& j) const {
  for (auto& [k, q] : jobs_)
    if (q.get() != &j && (q->Due > 0 || q->HasHandle)) return true;
  return !dropped_.empty();
}

AheadMachine::Job& AheadMachine::start(bool folder, const WalkKey& key, const std::string& path, bool turn) {
  auto j = std::make_unique<Job>();
  j->Folder = folder;
  j->Key = key;
  j->Path = path;
  j->Turn = turn;
  j->Ahead = !turn;
  j->Since = Clock::now();
  j->Bound = bound_;
  if (folder) {
    j->OpenReq = client_.queueOpenDir(path);
    j->Due = 1;
  } else {
    j->OpenReq = client_.queueOpen(path);
    uint32_t statReq = client_.queueStat(path);
    byRequest_[statReq] = j.get();
    j->StatDue = true;
    j->Due = 2;
  }
  byRequest_[j->OpenReq] = j.get();
  if (!turn) {
    j->Record = recordCost(*j);
    fileBytes_ += j->Record;
  }
  Job& ref = *j;
  jobs_[key] = std::move(j);
  return ref;
}

void AheadMachine::release(Job& j) {
  listingBytes_ -= j.CountedAhead;
  j.CountedAhead = 0;
  fileBytes_ -= j.Held.size() + j.Record;
  j.Record = 0;
  std::string().swap(j.Held);
  if (j.Due == 0 && j.HasHandle) {
    client_.closeUnawaited(j.Handle);
    j.HasHandle = false;
  }
}

void AheadMachine::drop(std::map<WalkKey, std::unique_ptr<Job>>::iterator it) {
  std::unique_ptr<Job> j = std::move(it->second);
  jobs_.erase(it);
  // What was scanned of a listing goes with it.
  if (j->Folder) {
    for (auto r = regions_.lower_bound(j->Key); r != regions_.end() && keyWithin(r->first, j->Key);)
      r = regions_.erase(r);
  }
  j->Dropped = true;
  release(*j);
  if (j->Due > 0) dropped_.push_back(std::move(j));
}

void AheadMachine::dropWithin(const WalkKey& key) {
  for (auto it = jobs_.lower_bound(key); it != jobs_.end() && keyWithin(it->first, key);) {
    auto next = std::next(it);
    drop(it);
    it = next;
  }
  for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
}

void AheadMachine::at(const WalkKey& key) {
  walkAt_ = key;
  while (!jobs_.empty() && jobs_.begin()->first < key) drop(jobs_.begin());
  while (!aged_.empty() && aged_.begin()->first < key) {
    listingBytes_ -= aged_.begin()->second->CountedAhead;
    aged_.erase(aged_.begin());
  }
  // The next listings the walk comes to, when they grow old, are asked
  // for again before their turns (see listing()).
  size_t looked = 0;
  for (auto it = jobs_.upper_bound(key); it != jobs_.end() && looked < kRefreshAhead; ++it) {
    Job& j = *it->second;
    if (!j.Folder) continue;
    ++looked;
    if (j.St != Job::Done || !j.Ahead || aged_.count(j.Key) || Clock::now() - j.Since < kAheadMaxAge / 2) continue;
    WalkKey k = j.Key;
    std::string path = j.Path;
    aged_[k] = std::move(it->second);
    jobs_.erase(it);
    start(true, k, path, false);
    it = jobs_.find(k);
  }
  for (auto r = regions_.begin(); r != regions_.end();) {
    const WalkKey& k = r->first;
    if (keyWithin(key, k) && key.size() > k.size()) {
      r->second.Next = std::max<uint32_t>(r->second.Next, key[k.size()] + 1);
      ++r;
    } else if (k < key) {
      r = regions_.erase(r);
    } else {
      ++r;
    }
  }
}

void AheadMachine::entered(const WalkKey& key, std::vector<DirEntry>& entries, FolderPaths paths) {
  auto r = regions_.find(key);
  if (r != regions_.end() && r->second.Ready && r->second.Entries == entries.data() &&
      r->second.Count == entries.size())
    return;
  // Listed again at its turn: what was asked ahead from the old listing goes.
  for (auto it = jobs_.upper_bound(key); it != jobs_.end() && keyWithin(it->first, key);) {
    auto next = std::next(it);
    drop(it);
    it = next;
  }
  for (auto q = regions_.lower_bound(key); q != regions_.end() && keyWithin(q->first, key);) q = regions_.erase(q);
  regions_[key] = Region{std::move(paths), entries.data(), entries.size(), 0, true};
}

void AheadMachine::notEntered(const WalkKey& key) { dropWithin(key); }

bool AheadMachine::scanOne() {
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
  if (key < walkAt_ || key == walkAt_) return true;
  EntryPlan p = planner_(e, best->Paths);
  if (p.What == EntryPlan::Skip) return true;
  auto it = jobs_.find(key);
  if (p.What == EntryPlan::File) {
    if (it == jobs_.end() && !filesOff_) start(false, key, p.RPath, false);
    return true;
  }
  if (it == jobs_.end()) {
    // Past half the room, a listing would likely be dropped as too much.
    if (listingsOff_) return true;  // listed at its turn, scanned from there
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
        --best->Next;
        return false;
      }
      // Its folder's scan comes back to it once the nearer ones are asked.
      WalkKey parent(far->first.begin(), far->first.end() - 1);
      uint32_t index = far->first.back();
      drop(far);
      if (auto r = regions_.find(parent); r != regions_.end() && r->second.Next > index) r->second.Next = index;
    }
    start(true, key, p.RPath, false);
    it = jobs_.find(key);
  }
  Region r{FolderPaths{std::move(p.RPath), std::move(p.LPath), false}, nullptr, 0, 0, false};
  if (it->second->St == Job::Done) {
    r.Entries = it->second->L.Entries.data();
    r.Count = it->second->L.Entries.size();
    r.Ready = true;
  }
  regions_.emplace(std::move(key), std::move(r));
  return true;
}

void AheadMachine::scan() {
  if (!planner_) return;
  // Jobs done ahead wait for their turns outside the count, their records
  // and data within kAheadFileBytes.
  for (size_t n = aheadJobs(); n < kAheadJobs && aheadRoom(fileBytes_); ++n)
    if (!scanOne()) break;
}

void AheadMachine::startRead(Job& j) {
  j.St = Job::Reading;
  uint32_t id = client_.queueRead(j.Handle, j.Offset, sftp::kBlockSize);
  byRequest_[id] = &j;
  ++j.Due;
  j.ReadOut = true;
}

void AheadMachine::resumePaused() {
  for (auto& [k, j] : jobs_) {
    if (!aheadRoom(fileBytes_)) return;
    if (j->St == Job::Paused) startRead(*j);
  }
}

void AheadMachine::afterOpen(Job& j) {
  if (j.Why) {
    j.St = Job::Failed;
  } else if (j.StatError) {
    // The copy fails at its turn, once the local file is made.
    j.St = Job::Done;
  } else if (j.large()) {
    j.St = Job::Waiting;
    if (j.Turn && j.Out) refillPlan(j);
  } else if (j.Turn || aheadRoom(fileBytes_)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
  }
}

void AheadMachine::failJob(Job& j, Error e) {
  if (j.HasHandle && j.Due == 0) {
    client_.closeUnawaited(j.Handle);
    j.HasHandle = false;
  }
  listingBytes_ -= j.CountedAhead;
  j.CountedAhead = 0;
  j.L = Listing{};
  j.St = Job::Failed;
  j.Why = std::move(e);
}

void AheadMachine::failAll() {
  byRequest_.clear();
  dropped_.clear();
  for (auto& [k, j] : jobs_) {
    j->Due = 0;
    j->HasHandle = false;
    j->ReadOut = false;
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

void AheadMachine::writeTurn(Job& j, std::string_view data) {
  if (j.CopyError) return;
  if (auto w = writeAll(*j.Out, data.data(), data.size()); !w.ok()) j.CopyError = w.error();
}

void AheadMachine::onListingReply(Job& j, const sftp::Reply& r) {
  if (j.St == Job::Opening) {
    auto h = client_.handleOf(r);
    if (!h.ok()) {
      j.RetryAlone = othersBusy(j) && !verdict(r);
      failJob(j, h.error());
      return;
    }
    j.HasHandle = true;
    j.Handle = std::move(h).value();
    j.St = Job::Reading;
    j.OpenReq = client_.queueReadDir(j.Handle);
    byRequest_[j.OpenReq] = &j;
    ++j.Due;
    return;
  }
  names_.clear();
  bool eof = false;
  Status st = client_.namesOf(r, names_, eof);
  if (st.ok() && eof) {
    client_.closeUnawaited(j.Handle);
    j.HasHandle = false;
    j.St = Job::Done;
    j.Since = Clock::now();
    dropCaseTwins(j.L, ungzip_);
    auto reg = regions_.find(j.Key);
    if (reg != regions_.end() && !reg->second.Ready) {
      reg->second.Entries = j.L.Entries.data();
      reg->second.Count = j.L.Entries.size();
      reg->second.Ready = true;
    }
  } else if (st.ok()) {
    uint64_t before = j.L.CountedBytes;
    st = addNames(j.L, names_, j.Bound, j.Path);
    if (!j.Turn) {
      listingBytes_ += j.L.CountedBytes - before;
      j.CountedAhead += j.L.CountedBytes - before;
    }
    if (st.ok() && !j.Turn && listingBytes_ > kAheadBytes) st = Error{kDroppedText};
    if (!st.ok() && j.Ahead) j.TooMuch = true;
    if (st.ok()) {
      j.OpenReq = client_.queueReadDir(j.Handle);
      byRequest_[j.OpenReq] = &j;
      ++j.Due;
    }
  }
  if (!st.ok()) failJob(j, st.error());
  if (names_.capacity() > kKeptNames) std::vector<sftp::NameEntry>().swap(names_);
}

void AheadMachine::onFileReply(Job& j, const sftp::Reply& r) {
  if (j.St == Job::Opening) {
    if (r.Id == j.OpenReq) {
      auto h = client_.handleOf(r);
      if (h.ok()) {
        j.HasHandle = true;
        j.Handle = std::move(h).value();
      } else {
        j.RetryAlone = othersBusy(j) && !verdict(r);
        j.Why = h.error();
      }
    } else {
      j.StatDue = false;
      auto a = client_.attrsOf(r);
      if (a.ok())
        j.Attrs = *a;
      else
        j.StatError = a.error();
    }
    if (j.Due > 0) return;
    afterOpen(j);
    if (j.St == Job::Failed && j.HasHandle) {
      client_.closeUnawaited(j.Handle);
      j.HasHandle = false;
    }
    return;
  }
  if (j.Plan) return onPlanReply(j, r);
  j.ReadOut = false;
  if (r.Type == static_cast<uint8_t>(sftp::Fxp::Data)) {
    std::string_view body = r.Body, data;
    if (!sftp::getString(body, data)) {
      j.CopyError = Error{"sftp: malformed data reply"};
    } else if (data.empty() || data.size() > sftp::kBlockSize) {
      // An empty block that is not end of file would have us ask for ever.
      j.CopyError =
          Error{data.empty() ? "sftp: server sent an empty block" : "sftp: server sent more data than asked for"};
    } else {
      if (j.Out) {
        writeTurn(j, data);
      } else {
        j.Held.append(data);
        fileBytes_ += data.size();
        if (fileBytes_ > kAheadFileBytes) {
          // Past the bound: this one is fetched at its turn instead.
          drop(jobs_.find(j.Key));
          return;
        }
      }
      j.Offset += data.size();
    }
  } else if (r.Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
    if (sftp::statusCode(r.Body) == sftp::kFxEof)
      j.Eof = true;
    else
      j.CopyError = sftp::statusError(r.Body);
  } else {
    j.CopyError = Error{"sftp: unexpected reply " + sftp::fxpName(r.Type) + " to read"};
  }
  if (j.Eof || j.CopyError) {
    j.St = Job::Done;
    // Nothing more is read: the handle goes back now, not at the turn.
    if (j.HasHandle) {
      client_.closeUnawaited(j.Handle);
      j.HasHandle = false;
    }
  } else if (j.Turn || aheadRoom(fileBytes_)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
  }
}

void AheadMachine::refillPlan(Job& j) {
  if (!j.Plan) {
    uint64_t size = j.Attrs.Size;
    j.Window = std::min(size / sftp::kBlockSize + 1, kMaxReaders) + 1;
    j.Plan = std::make_unique<ReadPlan>(size, j.Window);
    j.Batch = requestBatch(j.Window, {}, {});
    j.St = Job::Reading;
  }
  ReadPlan& plan = *j.Plan;
  for (;;) {
    // The block that just arrived still holds its place in the window until
    // it is written below, so a batch needs one free place more.
    bool refill = plan.outstanding() == 0 || j.Window - plan.outstanding() >= j.Batch + 1;
    while (refill && plan.canIssue()) {
      ReadSpan s = plan.next();
      uint32_t id = client_.queueRead(j.Handle, s.Offset, s.Len);
      plan.sent(id, s);
      byRequest_[id] = &j;
      ++j.Due;
    }
    // Written after the next requests are on their way, so the server is
    // never idle while we write.
    if (!client_.flush().ok()) return failAll();
    while (auto piece = plan.writable()) {
      if (auto w = writeAll(*j.Out, piece->data(), piece->size()); !w.ok()) {
        plan.onWriteError(w.error());
        break;
      }
      plan.consumed();
    }
    // Writing may have opened the window that held the next request back.
    if (plan.finished() || plan.outstanding() > 0) return;
  }
}

void AheadMachine::onPlanReply(Job& j, const sftp::Reply& r) {
  ReadPlan& plan = *j.Plan;
  bool known = false;
  if (r.Type == static_cast<uint8_t>(sftp::Fxp::Data)) {
    if (r.RoundTrip.count() > 0) j.RoundTrip = std::min(j.RoundTrip, r.RoundTrip);
    if (j.Blocks++ == 0)
      j.FirstBlock = r.Arrived;
    else
      j.PerBlock = (r.Arrived - j.FirstBlock) / (j.Blocks - 1);
    if (j.RoundTrip != std::chrono::nanoseconds::max()) j.Batch = requestBatch(j.Window, j.RoundTrip, j.PerBlock);
    std::string_view body = r.Body, data;
    if (sftp::getString(body, data))
      known = plan.onData(r.Id, data);
    else
      known = plan.onError(r.Id, Error{"sftp: malformed data reply"});
  } else if (r.Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
    if (sftp::statusCode(r.Body) == sftp::kFxEof)
      known = plan.onEof(r.Id);
    else
      known = plan.onError(r.Id, sftp::statusError(r.Body));
  } else {
    known = plan.onError(r.Id, Error{"sftp: unexpected reply " + sftp::fxpName(r.Type) + " to read"});
  }
  if (!known) return failAll();
  refillPlan(j);
}

void AheadMachine::dispatch(const sftp::Reply& r) {
  auto it = byRequest_.find(r.Id);
  // Every request the walk has out is one of these.
  if (it == byRequest_.end()) return failAll();
  Job& j = *it->second;
  byRequest_.erase(it);
  --j.Due;
  if (j.Dropped) {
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
  if (j.Folder)
    onListingReply(j, r);
  else
    onFileReply(j, r);
}

bool AheadMachine::step() {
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

void AheadMachine::progress() {
  while (!byRequest_.empty() && client_.replyArriving()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
  scan();
  if (!client_.flush().ok()) failAll();
}

void AheadMachine::quiesce() {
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

Result<Listing> AheadMachine::listing(const WalkKey& key, const std::string& path, ListingBound bound) {
  at(key);
  // Once the session is lost, nothing more of it is used, whatever came.
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  for (;;) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && (!it->second->Folder || it->second->Path != path)) {
      drop(it);
      it = jobs_.end();
    }
    if (it == jobs_.end()) {
      start(true, key, path, true).Bound = bound;
      it = jobs_.find(key);
    }
    Job& j = *it->second;
    j.Turn = true;
    fileBytes_ -= j.Record;
    j.Record = 0;
    while (j.St == Job::Opening || j.St == Job::Reading)
      if (!step()) break;
    bool fresh = Clock::now() - j.Since <= kAheadMaxAge;
    auto aged = aged_.find(key);
    if (aged != aged_.end() && j.St != Job::Opening && j.St != Job::Reading) {
      // Asked for again as it grew old: when nothing changed, what was asked
      // ahead from the old one stays (the scan stands on its entries).
      std::unique_ptr<Job> old = std::move(aged->second);
      aged_.erase(aged);
      listingBytes_ -= old->CountedAhead;
      old->CountedAhead = 0;
      if (j.St == Job::Done && sameEntries(j.L.Entries, old->L.Entries) && old->L.CountedEntries <= bound.Entries &&
          old->L.CountedBytes <= bound.Bytes) {
        listingBytes_ -= j.CountedAhead;
        jobs_.erase(it);
        return std::move(old->L);
      }
      for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
    }
    if (j.St == Job::Done && fresh && j.L.CountedEntries <= bound.Entries && j.L.CountedBytes <= bound.Bytes) {
      listingBytes_ -= j.CountedAhead;
      Listing out = std::move(j.L);
      jobs_.erase(it);  // the scan's region stays on the entries, now the walk's
      return out;
    }
    if (!client_.alive()) {
      drop(it);
      return Error{sftp::kConnectionLost};
    }
    if (j.St == Job::Failed && j.RetryAlone) {
      drop(it);
      quiesce();
      auto alone = listDir(client_, path, bound, ungzip_);
      // A server that takes only so many listings at once.
      if (alone.ok()) listingsOff_ = true;
      return alone;
    }
    if (j.St == Job::Done && !fresh && j.Ahead) {
      // Too old: listed again. When nothing changed, what was asked ahead
      // from it stays (the scan still stands on its entries).
      std::unique_ptr<Job> old = std::move(it->second);
      jobs_.erase(it);
      start(true, key, path, true).Bound = bound;
      Job& now = *jobs_[key];
      while (now.St == Job::Opening || now.St == Job::Reading)
        if (!step()) break;
      listingBytes_ -= old->CountedAhead;
      old->CountedAhead = 0;
      if (now.St == Job::Done && sameEntries(now.L.Entries, old->L.Entries) &&
          old->L.CountedEntries <= bound.Entries && old->L.CountedBytes <= bound.Bytes) {
        jobs_.erase(key);
        return std::move(old->L);
      }
      for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
      continue;
    }
    // Read ahead under the tighter bound, too much to hold ahead, too old,
    // or more than the walk has left: listed again at its turn, under the
    // walk's bound. Otherwise the failure is the listing's.
    bool again = j.Ahead && (j.TooMuch || !fresh || j.St == Job::Done);
    if (!again) {
      Error e = j.Why ? *j.Why : tooLong(path);
      drop(it);
      return e;
    }
    drop(it);
  }
}

Status AheadMachine::fetch(const WalkKey& key, const std::string& rPath, const std::string& lPath,
                           const OpenOutput& open) {
  at(key);
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  auto it = jobs_.find(key);
  if (it != jobs_.end() && (it->second->Folder || it->second->Path != rPath ||
                            Clock::now() - it->second->Since > kAheadMaxAge)) {
    drop(it);
    it = jobs_.end();
  }
  if (it == jobs_.end()) {
    start(false, key, rPath, true);
    it = jobs_.find(key);
  }
  Job* j = it->second.get();
  j->Turn = true;
  fileBytes_ -= j->Record;
  j->Record = 0;
  while (j->St == Job::Opening)
    if (!step()) break;
  if (j->St == Job::Failed && j->RetryAlone && client_.alive()) {
    // Refused beside other requests: asked again with none open, as a walk
    // without reading ahead asks.
    drop(jobs_.find(key));
    quiesce();
    Job& alone = start(false, key, rPath, true);
    auto saved = std::move(planner_);
    while (alone.St == Job::Opening)
      if (!step()) break;
    planner_ = std::move(saved);
    j = &alone;
    if (j->St != Job::Failed) filesOff_ = true;  // a server with few handles
  }
  auto forget = [&] {
    auto f = jobs_.find(key);
    if (f == jobs_.end()) return;
    drop(f);
  };
  if (j->St == Job::Failed) {
    Error e = j->Why ? *j->Why : Error{sftp::kConnectionLost};
    forget();
    return e;
  }
  auto file = open ? open(lPath) : createOrTruncate(lPath);  // the walk's: refuses a file another name reached
  if (!file.ok()) {
    forget();
    return file.error();
  }
  Status copied = okStatus();
  if (j->StatError) {
    copied = *j->StatError;
  } else {
    j->Out = &*file;
    fileBytes_ -= j->Held.size();
    writeTurn(*j, j->Held);
    std::string().swap(j->Held);
    if (j->St == Job::Waiting) refillPlan(*j);
    if (j->St == Job::Paused) startRead(*j);
    while (!j->copyOver() && client_.alive()) {
      if (j->Due == 0) {
        if (j->Plan) refillPlan(*j);
        else if (!j->Eof && !j->CopyError) startRead(*j);
        if (j->Due == 0) break;
      }
      if (!step()) break;
    }
    if (j->CopyError)
      copied = *j->CopyError;
    else if (j->Plan)
      copied = j->Plan->finished() ? j->Plan->outcome() : Status(Error{sftp::kConnectionLost});
    else if (!j->Eof)
      copied = Error{sftp::kConnectionLost};
    j->Out = nullptr;
  }
  Status closedLocal = file->close();
  // Nothing depends on the remote close: its reply is not waited for.
  forget();
  resumePaused();
  if (!copied.ok()) return copied;
  return closedLocal;
}

void AheadMachine::stop() {
  while (!jobs_.empty()) drop(jobs_.begin());
  regions_.clear();
  for (auto& [k, j] : aged_) listingBytes_ -= j->CountedAhead;
  aged_.clear();
  while (!byRequest_.empty() && client_.alive()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
  byRequest_.clear();
  dropped_.clear();
}
