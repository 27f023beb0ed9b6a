#include "mirror/ahead.h"

#include <algorithm>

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
// A folder the walk is in keeps its scan region, all of it looked at, only
// this far down: a listing farther ahead that makes way for a nearer one
// comes back to its folder's scan from there. Deeper, the region goes, so
// that a deep chain of folders holds no region (with both paths) per level.
constexpr size_t kRescanDepth = 32;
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
// open: no reason to ask again alone. Servers out of handles or memory say
// "failure" (OpenSSH, ProFTPD) or worse; these two are what a missing or
// unreadable path gets from every server, alone or not, on every run.
bool verdict(const sftp::Reply& r) {
  if (r.Type != static_cast<uint8_t>(sftp::Fxp::Status)) return false;
  uint32_t code = sftp::statusCode(r.Body);
  return code == sftp::kFxNoSuchFile || code == sftp::kFxPermissionDenied;
}

// A share of one of the machine's counters, given back when it goes.
class Reserved {
 public:
  Reserved() = default;
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() { clear(); }
  void bind(uint64_t& pool) { pool_ = &pool; }
  void add(uint64_t n) {
    *pool_ += n;
    n_ += n;
  }
  void clear() {
    if (pool_) *pool_ -= n_;
    n_ = 0;
  }
  uint64_t amount() const { return n_; }

 private:
  uint64_t* pool_ = nullptr;
  uint64_t n_ = 0;
};

// The text of a failure ahead is kept only as far as fits inside the string
// itself: it is never shown, and thousands of them must not add up.
Error keptAhead(bool turn, Error e) {
  if (!turn && e.Message.size() > 15) {
    e.Message.resize(15);
    e.Message.shrink_to_fit();
  }
  return e;
}

bool sameEntries(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DirEntry& x, const DirEntry& y) {
    return x.Name == y.Name && x.Size == y.Size && x.IsDir == y.IsDir;
  });
}

bool aheadRoom(uint64_t held) { return held + sftp::kBlockSize <= kAheadFileBytes; }

// What the next read of a small file can bring: the rest by the size STAT
// gave (a read at the end brings little more than its status).
uint64_t readWant(const sftp::Attrs& a, uint64_t offset) {
  if (!a.HasSize) return sftp::kBlockSize;
  return a.Size > offset ? std::min<uint64_t>(sftp::kBlockSize, a.Size - offset) : 64;
}

// Where the local file system ignores case, the later of two names that
// differ only in case would land on the first one's file: only the first
// is kept, so that neither the walk nor the requests ahead touch the other.
void dropCaseTwins(Listing& l) {
  if (!kLocalNamesIgnoreCase) return;
  TakenNames taken;
  std::erase_if(l.Entries, [&](const DirEntry& e) { return localNameStorable(e.Name) && !taken.take(1, {}, e.Name); });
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

Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound) {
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
  dropCaseTwins(out);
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
  uint32_t OpenReq = 0;   // the request whose reply moves it on
  uint32_t OpenedBy = 0;  // its OPEN or OPENDIR
  uint32_t LastReq = 0;   // its latest request
  Clock::time_point Since;  // when it was asked for, or a listing came whole
  std::optional<Error> Why;
  bool RetryAlone = false;  // failed beside others, not for a reason of its own
  bool Beside = false;      // other jobs were in flight while it was
  bool Ahead = false;       // asked for before its turn, under bound_
  bool TooMuch = false;     // past what it may hold ahead
  Reserved InFlight;        // 1 in busy_ while it has requests out or its handle
  Reserved Record;          // what the record costs ahead, in fileBytes_
  // A listing: what came, and its share of listingBytes_.
  Listing L;
  ListingBound Bound{};
  Reserved Listed;
  // A file.
  sftp::Attrs Attrs;
  std::optional<Error> StatError;
  bool StatVerdict = false;
  std::string Held;  // data ahead of its turn
  Reserved HeldRoom;  // its share of fileBytes_
  Reserved ReadRoom;  // what its read out ahead may bring, in fileBytes_
  uint64_t Offset = 0;
  bool Eof = false, WriteFailed = false;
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
// held by a job, or a folder the walk is in (Entered; below kRescanDepth such
// a region goes once all its entries were looked at).
struct AheadMachine::Region {
  FolderPaths Paths;
  DirEntry* Entries = nullptr;  // null while its listing is under way
  size_t Count = 0;
  uint32_t Next = 0;
  bool Ready = false;
  bool Entered = false;
};

AheadMachine::AheadMachine(sftp::Client& client, ListingBound bound, EntryPlanner planner)
    : client_(client), bound_{bound.Entries, std::min<uint64_t>(bound.Bytes, kAheadBytes)},
      planner_(std::move(planner)) {}

AheadMachine::~AheadMachine() { stop(); }

uint64_t AheadMachine::recordCost(const Job& j) {
  // A listing's scan region too: its two paths, the remote one as long.
  uint64_t region = j.Folder ? sizeof(Region) + 2 * (j.Path.capacity() + 1) : 0;
  return sizeof(Job) + j.Path.capacity() + j.Key.capacity() * sizeof(uint32_t) + region;
}

void AheadMachine::recount(Job& j) {
  bool busy = j.Due > 0 || j.HasHandle;
  if (busy && j.InFlight.amount() == 0)
    j.InFlight.add(1);
  else if (!busy)
    j.InFlight.clear();
}

bool AheadMachine::othersBusy(const Job& j) const { return busy_ > j.InFlight.amount(); }

void AheadMachine::sent(Job& j, uint32_t id) {
  byRequest_[id] = &j;
  j.LastReq = id;
  ++j.Due;
  recount(j);
}

void AheadMachine::closeHandle(Job& j) {
  if (j.HasHandle) client_.closeUnawaited(j.Handle);
  j.HasHandle = false;
  recount(j);
}

AheadMachine::Job& AheadMachine::start(bool folder, const WalkKey& key, const std::string& path, bool turn) {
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

void AheadMachine::release(Job& j) {
  j.Listed.clear();
  j.Record.clear();
  j.HeldRoom.clear();
  std::string().swap(j.Held);
  if (j.Due == 0) closeHandle(j);
}

void AheadMachine::drop(std::map<WalkKey, std::unique_ptr<Job>>::iterator it) {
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
  while (!aged_.empty() && aged_.begin()->first < key) aged_.erase(aged_.begin());
  // The next listings the walk comes to, when they grow old, are asked
  // for again before their turns (see listing()).
  size_t looked = 0;
  for (auto it = jobs_.upper_bound(key); it != jobs_.end() && looked < kRefreshAhead; ++it) {
    Job& j = *it->second;
    if (!j.Folder) continue;
    ++looked;
    if (j.St != Job::Done || !j.Ahead || aged_.count(j.Key) || Clock::now() - j.Since < kAheadMaxAge / 2) continue;
    if (busy_ + 1 >= limit_ || serial_ || holdScan_) break;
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

void AheadMachine::entered(const WalkKey& key, std::vector<DirEntry>& entries, FolderPaths paths) {
  if (serial_) return;
  auto r = regions_.find(key);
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
  // A folder the walk is in goes from the scan once all of it was looked at.
  auto done = [&] {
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
  Region r{FolderPaths{std::move(p.RPath), std::move(p.LPath), false}, nullptr, 0, 0, false, false};
  if (it->second->St == Job::Done) {
    r.Entries = it->second->L.Entries.data();
    r.Count = it->second->L.Entries.size();
    r.Ready = true;
  }
  done();
  regions_.emplace(std::move(key), std::move(r));
  return true;
}

void AheadMachine::scan() {
  if (!planner_ || serial_ || holdScan_ || client_.handlesRepeated()) return;
  // Jobs done ahead wait for their turns outside the count, their records
  // and data within kAheadFileBytes. One place stays for the job at the
  // walk's turn.
  for (size_t looked = busy_ + 1; looked < limit_ && busy_ + 1 < limit_ && aheadRoom(fileBytes_); ++looked)
    if (!scanOne()) break;
}

bool AheadMachine::roomFor(const Job& j) const {
  return j.Turn || fileBytes_ + readWant(j.Attrs, j.Offset) <= kAheadFileBytes;
}

void AheadMachine::startRead(Job& j) {
  j.St = Job::Reading;
  paused_.erase(j.Key);
  if (!j.Turn) j.ReadRoom.add(readWant(j.Attrs, j.Offset));
  sent(j, client_.queueRead(j.Handle, j.Offset, sftp::kBlockSize));
}

void AheadMachine::resumePaused() {
  while (!paused_.empty() && roomFor(*paused_.begin()->second)) startRead(*paused_.begin()->second);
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
  } else if (roomFor(j)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
    paused_[j.Key] = &j;
  }
}

void AheadMachine::failJob(Job& j, Error e) {
  if (j.Due == 0) closeHandle(j);
  j.Listed.clear();
  j.L = Listing{};
  j.St = Job::Failed;
  j.Why = keptAhead(j.Turn, std::move(e));
}

void AheadMachine::failAll() {
  byRequest_.clear();
  dropped_.clear();
  paused_.clear();
  for (auto& [k, j] : jobs_) {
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

void AheadMachine::writeTurn(Job& j, std::string_view data) {
  if (j.CopyError) return;
  if (auto w = writeAll(*j.Out, data.data(), data.size()); !w.ok()) {
    j.CopyError = w.error();
    j.WriteFailed = true;
  }
}

void AheadMachine::onListingReply(Job& j, const sftp::Reply& r) {
  if (j.St == Job::Opening) {
    auto h = client_.handleOf(r);
    if (!h.ok()) {
      j.RetryAlone = (j.Beside && !verdict(r)) || h.error().Message == sftp::kRepeatedHandle;
      failJob(j, h.error());
      return;
    }
    j.HasHandle = true;
    j.Handle = std::move(h).value();
    j.St = Job::Reading;
    j.OpenReq = client_.queueReadDir(j.Handle);
    sent(j, j.OpenReq);
    return;
  }
  names_.clear();
  bool eof = false;
  Status st = client_.namesOf(r, names_, eof);
  if (st.ok() && eof) {
    closeHandle(j);
    j.St = Job::Done;
    j.Since = Clock::now();
    dropCaseTwins(j.L);
    auto reg = regions_.find(j.Key);
    if (reg != regions_.end() && !reg->second.Ready) {
      reg->second.Entries = j.L.Entries.data();
      reg->second.Count = j.L.Entries.size();
      reg->second.Ready = true;
    }
  } else if (st.ok()) {
    uint64_t before = j.L.CountedBytes;
    st = addNames(j.L, names_, j.Bound, j.Path);
    if (!j.Turn) j.Listed.add(j.L.CountedBytes - before);
    if (st.ok() && !j.Turn && listingBytes_ > kAheadBytes) st = Error{kDroppedText};
    if (!st.ok() && j.Ahead) j.TooMuch = true;
    if (st.ok()) {
      j.OpenReq = client_.queueReadDir(j.Handle);
      sent(j, j.OpenReq);
    }
  } else {
    // A listing that broke off beside others is asked again alone.
    j.RetryAlone = j.Beside;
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
        j.RetryAlone = (j.Beside && !verdict(r)) || h.error().Message == sftp::kRepeatedHandle;
        j.Why = keptAhead(j.Turn, h.error());
      }
    } else {
      auto a = client_.attrsOf(r);
      if (a.ok()) {
        j.Attrs = *a;
      } else {
        j.StatVerdict = verdict(r);
        j.StatError = keptAhead(j.Turn, a.error());
      }
    }
    if (j.Due > 0) return;
    afterOpen(j);
    if (j.St == Job::Failed) closeHandle(j);
    return;
  }
  if (j.Plan) return onPlanReply(j, r);
  j.ReadRoom.clear();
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
        j.HeldRoom.add(data.size());
        if (fileBytes_ > kAheadFileBytes) {
          // Past the bound: this one is fetched at its turn instead.
          j.TooMuch = true;
          j.St = Job::Done;
          release(j);
          return;
        }
      }
      j.Offset += data.size();
    }
  } else if (r.Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
    if (sftp::statusCode(r.Body) == sftp::kFxEof)
      j.Eof = true;
    else
      j.CopyError = keptAhead(j.Turn, sftp::statusError(r.Body));
  } else {
    j.CopyError = keptAhead(j.Turn, Error{"sftp: unexpected reply " + sftp::fxpName(r.Type) + " to read"});
  }
  if (j.Eof || j.CopyError) {
    j.St = Job::Done;
    // Nothing more is read: the handle goes back now, not at the turn.
    closeHandle(j);
  } else if (roomFor(j)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
    paused_[j.Key] = &j;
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
      sent(j, id);
    }
    // Written after the next requests are on their way, so the server is
    // never idle while we write.
    if (!client_.flush().ok()) return failAll();
    while (auto piece = plan.writable()) {
      if (auto w = writeAll(*j.Out, piece->data(), piece->size()); !w.ok()) {
        plan.onWriteError(w.error());
        j.WriteFailed = true;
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
  j.Beside = j.Beside || othersBusy(j);
  if (j.Folder)
    onListingReply(j, r);
  else
    onFileReply(j, r);
  recount(j);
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

void AheadMachine::goSerial() {
  serial_ = true;
  while (!jobs_.empty()) drop(jobs_.begin());
  regions_.clear();
  aged_.clear();
  quiesce();
}

AheadMachine::Trust AheadMachine::trust(const Job& j) {
  // An open sent after its last request can only have repeated the handle
  // once all that came through it was answered.
  uint32_t mark = j.LastReq + 1;
  bool waited = false;
  while (client_.opensOutBefore(mark) && !byRequest_.empty()) {
    waited = true;
    if (!step()) break;
  }
  if (client_.handleRepeated(j.OpenedBy)) return Trust::Repeated;
  if (client_.opensOutBefore(mark) || (waited && !client_.alive())) return Trust::Unknown;
  return Trust::Sound;
}

Result<Listing> AheadMachine::listing(const WalkKey& key, const std::string& path, ListingBound bound) {
  at(key);
  // Once the session is lost, nothing more of it is used, whatever came.
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  if (client_.handlesRepeated() && !serial_) goSerial();
  if (serial_) return listDir(client_, path, bound);
  auto alone = [&] {
    if (client_.handlesRepeated())
      goSerial();
    else
      quiesce();
    auto l = listDir(client_, path, bound);
    // A server that takes only so many listings at once.
    if (l.ok() && !serial_) listingsOff_ = true;
    return l;
  };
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
    j.Record.clear();
    while (j.St == Job::Opening || j.St == Job::Reading)
      if (!step()) break;
    if (Trust t = j.St == Job::Done ? trust(j) : Trust::Sound; t != Trust::Sound) {
      drop(jobs_.find(key));
      // Listed through a handle the server gave to another file too; or the
      // session ended before that could be known.
      if (t == Trust::Unknown) return Error{sftp::kConnectionLost};
      return alone();
    }
    bool fresh = Clock::now() - j.Since <= kAheadMaxAge;
    auto aged = aged_.find(key);
    if (aged != aged_.end() && j.St != Job::Opening && j.St != Job::Reading) {
      // Asked for again as it grew old: when nothing changed, what was asked
      // ahead from the old one stays (the scan stands on its entries).
      std::unique_ptr<Job> old = std::move(aged->second);
      aged_.erase(aged);
      old->Listed.clear();
      if (j.St == Job::Done && !client_.handleRepeated(old->OpenedBy) && sameEntries(j.L.Entries, old->L.Entries) &&
          old->L.CountedEntries <= bound.Entries && old->L.CountedBytes <= bound.Bytes) {
        jobs_.erase(it);
        return std::move(old->L);
      }
      for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
    }
    if (j.St == Job::Done && fresh && j.L.CountedEntries <= bound.Entries && j.L.CountedBytes <= bound.Bytes) {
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
      return alone();
    }
    if (j.St == Job::Done && !fresh && j.Ahead) {
      // Too old: listed again. When nothing changed, what was asked ahead
      // from it stays (the scan still stands on its entries).
      std::unique_ptr<Job> old = std::move(it->second);
      jobs_.erase(it);
      old->Listed.clear();
      start(true, key, path, true).Bound = bound;
      Job& now = *jobs_[key];
      while (now.St == Job::Opening || now.St == Job::Reading)
        if (!step()) break;
      if (now.St == Job::Done && trust(now) == Trust::Sound && !client_.handleRepeated(old->OpenedBy) &&
          sameEntries(now.L.Entries, old->L.Entries) && old->L.CountedEntries <= bound.Entries &&
          old->L.CountedBytes <= bound.Bytes) {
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

AheadMachine::Job& AheadMachine::turnJob(const WalkKey& key, const std::string& rPath) {
  auto it = jobs_.find(key);
  if (it != jobs_.end() && (it->second->Folder || it->second->Path != rPath || it->second->TooMuch ||
                            Clock::now() - it->second->Since > kAheadMaxAge)) {
    drop(it);
    it = jobs_.end();
  }
  if (it == jobs_.end()) {
    start(false, key, rPath, true);
    it = jobs_.find(key);
  }
  Job& j = *it->second;
  j.Turn = true;
  j.Record.clear();
  return j;
}

AheadMachine::Copied AheadMachine::copy(Job& j, const std::string& lPath) {
  while (j.St == Job::Opening)
    if (!step()) break;
  if (j.St == Job::Failed) return {j.Why ? *j.Why : Error{sftp::kConnectionLost}, j.RetryAlone && client_.alive()};
  auto file = createOrTruncate(lPath);
  if (!file.ok()) return {file.error(), false};
  Status copied = okStatus();
  uint64_t written = 0;
  if (j.StatError) {
    copied = *j.StatError;
  } else {
    j.Out = &*file;
    j.HeldRoom.clear();
    j.ReadRoom.clear();
    writeTurn(j, j.Held);
    std::string().swap(j.Held);
    if (j.St == Job::Waiting) refillPlan(j);
    if (j.St == Job::Paused) startRead(j);
    while (!j.copyOver() && client_.alive()) {
      if (j.Due == 0) {
        if (j.Plan)
          refillPlan(j);
        else if (!j.Eof && !j.CopyError)
          startRead(j);
        if (j.Due == 0) break;
      }
      if (!step()) break;
    }
    if (j.CopyError)
      copied = *j.CopyError;
    else if (j.Plan)
      copied = j.Plan->finished() ? j.Plan->outcome() : Status(Error{sftp::kConnectionLost});
    else if (!j.Eof)
      copied = Error{sftp::kConnectionLost};
    written = j.Plan ? j.Plan->writtenBytes() : j.Offset;
    j.Out = nullptr;
  }
  Status closedLocal = file->close();
  if (Trust t = trust(j); t != Trust::Sound) {
    // What came through a handle the server also gave to another file, or
    // data whose session ended before that could be known: left empty, so
    // that nothing wrong stays at the remote size whatever comes next.
    if (auto again = createOrTruncate(lPath); again.ok()) (void)again->close();
    if (t == Trust::Unknown) return {Error{sftp::kConnectionLost}, false};
    return {Error{sftp::kRepeatedHandle}, client_.alive()};
  }
  if (!client_.alive()) return {copied.ok() ? closedLocal : copied, false};
  if (!copied.ok()) {
    bool theFiles = j.WriteFailed || (j.StatError && j.StatVerdict);
    return {copied, j.Beside && !theFiles};
  }
  // An end of file short of the size, beside others: what would it be alone?
  if (j.Beside && j.Attrs.HasSize && written != j.Attrs.Size) return {Error{"sftp: end of file before its size"}, true};
  return {closedLocal, false};
}

Status AheadMachine::fetch(const WalkKey& key, const std::string& rPath, const std::string& lPath) {
  at(key);
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  if (client_.handlesRepeated() && !serial_) goSerial();
  auto forget = [&] {
    if (auto f = jobs_.find(key); f != jobs_.end()) drop(f);
  };
  Job& j = turnJob(key, rPath);
  bool openFailed = j.St == Job::Failed;
  Copied c = copy(j, lPath);
  openFailed = openFailed || j.St == Job::Failed;
  if (c.Alone) {
    // Failed beside other requests: asked again with none open, as a walk
    // without reading ahead asks.
    forget();
    if (client_.handlesRepeated())
      goSerial();
    else
      quiesce();
    holdScan_ = true;
    Job& alone = start(false, key, rPath, true);
    c = copy(alone, lPath);
    holdScan_ = false;
    if (openFailed && alone.St != Job::Failed && !serial_) filesOff_ = true;  // a server with few handles
  }
  // Nothing depends on the remote close: its reply is not waited for.
  forget();
  resumePaused();
  return c.St;
}

void AheadMachine::stop() {
  while (!jobs_.empty()) drop(jobs_.begin());
  regions_.clear();
  aged_.clear();
  while (!byRequest_.empty() && client_.alive()) {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    dispatch(*r);
  }
  byRequest_.clear();
  dropped_.clear();
}
