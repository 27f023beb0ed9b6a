#include "mirror/walk.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "mirror/claims.h"
#include "mirror/gzip.h"
#include "mirror/local_names.h"
#include "mirror/read_plan.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "schedule/progress.h"
#include "sftp/wire.h"

namespace {

constexpr uint64_t kMaxReaders = kMaxReadWindow - 1;
// The longest name any local file system stores (NTFS counts UTF-16 units,
// ext4 and most others bytes; bytes are the stricter measure for UTF-8).
constexpr size_t kMaxNameBytes = 255;
constexpr uint64_t kEmptyReplyCost = 1024;
// The allocator's share of a heap block: its size header, and the rounding
// of every block to 16 bytes (glibc; others are alike or leaner).
constexpr uint64_t kHeapBlockAlign = 16;
constexpr uint64_t kHeapBlockHeader = 16;

// Reads the whole remote file through the plan into `out`.
Status copyContent(sftp::Client& client, const std::string& handle, const sftp::Attrs& attrs, File& out) {
  uint64_t size = attrs.HasSize ? attrs.Size : 0;
  bool regular = attrs.HasPermissions && (attrs.Permissions & 0xF000) == 0x8000;
  size_t window = 1;
  if (regular && size > sftp::kBlockSize) window = std::min(size / sftp::kBlockSize + 1, kMaxReaders) + 1;
  ReadPlan plan(size, window);
  std::chrono::nanoseconds roundTrip = std::chrono::nanoseconds::max(), perBlock{0};
  std::chrono::steady_clock::time_point firstBlock;
  uint64_t blocks = 0;
  size_t batch = requestBatch(window, {}, {});
  for (;;) {
    // The block that just arrived still holds its place in the window until
    // it is written below, so a batch needs one free place more.
    bool refill = plan.outstanding() == 0 || window - plan.outstanding() >= batch + 1;
    while (refill && plan.canIssue()) {
      ReadSpan s = plan.next();
      plan.sent(client.queueRead(handle, s.Offset, s.Len), s);
    }
    if (auto f = client.flush(); !f.ok()) return f;
    // Written after the next requests are on their way, so the server is
    // never idle while we write.
    while (auto piece = plan.writable()) {
      if (auto w = writeAll(out, piece->data(), piece->size()); !w.ok()) {
        plan.onWriteError(w.error());
        break;
      }
      plan.consumed();
    }
    if (plan.finished()) break;
    // Writing may have opened the window that held the next request back.
    if (plan.outstanding() == 0) continue;
    auto r = client.receive();
    if (!r.ok()) return r.error();
    bool known = false;
    if (r->Type == static_cast<uint8_t>(sftp::Fxp::Data)) {
      if (r->RoundTrip.count() > 0) roundTrip = std::min(roundTrip, r->RoundTrip);
      if (blocks++ == 0)
        firstBlock = r->Arrived;
      else
        perBlock = (r->Arrived - firstBlock) / (blocks - 1);
      if (roundTrip != std::chrono::nanoseconds::max()) batch = requestBatch(window, roundTrip, perBlock);
      std::string_view body = r->Body, data;
      if (sftp::getString(body, data))
        known = plan.onData(r->Id, data);
      else
        known = plan.onError(r->Id, Error{"sftp: malformed data reply"});
    } else if (r->Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
      if (sftp::statusCode(r->Body) == sftp::kFxEof)
        known = plan.onEof(r->Id);
      else
        known = plan.onError(r->Id, sftp::statusError(r->Body));
    } else {
      known = plan.onError(r->Id, Error{"sftp: unexpected reply " + sftp::fxpName(r->Type) + " to read"});
    }
    if (!known) return Error{"sftp: reply to an unknown read"};
  }
  return plan.outcome();
}

// What a listing counted against the bound, and what it kept.
struct Listing {
  std::vector<DirEntry> Entries;
  uint64_t CountedEntries = 0;
  uint64_t CountedBytes = 0;
};

Error tooLong(const std::string& path) { return Error{"sftp: listing of " + path + " is longer than the walk takes"}; }

// Counts one NAME reply's entries against the bound, then keeps the usable.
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
  return out;
}

// Listings of directories the walk enters next, asked for ahead of time so
// that their round trips overlap (walk.h kAheadJobs, kAheadBytes): each one
// READDIR at a time as always, each handle closed as always. Only a listing
// that came whole and without error is used; any other is listed again when
// the walk gets there, as if never read ahead, under the walk's own bound.
// One that would pass kAheadBytes is dropped, and new ones start only while
// they hold less than half of it. While any is under way the session
// carries nothing else, so before it fetches a file the walk lets those
// under way finish (kept, they are used if not too old by then).
class Lookahead {
 public:
  // `bound`: the walk's; a listing read ahead holds its entries and at
  // most kAheadBytes of it.
  Lookahead(sftp::Client& client, ListingBound bound)
      : client_(client), bound_{bound.Entries, std::min<uint64_t>(bound.Bytes, kAheadBytes)} {}
  // Whether another may start now.
  bool room() const { return !off_ && jobs_.size() <= kAheadJobs && held_ < kAheadBytes / 2; }
  bool has(const std::string& path) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.Path == path; });
  }
  bool any() const { return !jobs_.empty(); }

  void start(std::string path) { begin(std::move(path), std::nullopt); }
  // Starts the listing the walk is about to wait for, unless it is under way.
  void need(const std::string& path, ListingBound bound) {
    if (!has(path)) begin(path, bound);
  }

  // The listing of `path`, the one the walk is at: the one read ahead if it
  // came whole, else listed now under `bound` like any listing of the walk.
  Result<Listing> take(const std::string& path, ListingBound bound) {
    if (!has(path)) begin(path, bound);
    for (;;) {
      // A failure marks every listing under way failed, this one included.
      (void)progress();
      auto it = find(path);
      if (it->State == Job::Outstanding) {
        (void)handleNext();  // this one is outstanding: a reply is due
        continue;
      }
      Job j = std::move(*it);
      jobs_.erase(it);
      if (!j.Needed) held_ -= j.L.CountedBytes;
      bool fresh = j.Needed || std::chrono::steady_clock::now() - j.DoneAt <= kAheadMaxAge;
      if (j.State == Job::Done && fresh && j.L.CountedEntries <= bound.Entries && j.L.CountedBytes <= bound.Bytes) {
        // Refused while read ahead, listed at its turn: a server that takes
        // only so many listings at once. No more ahead in this walk.
        if (j.Retried) off_ = true;
        return std::move(j.L);
      }
      if (j.State == Job::Done && !fresh) {
        begin(path, bound);
        continue;
      }
      if (j.Needed) {
        if (j.State == Job::Failed && client_.alive() && j.Crowded) {
          // Refused beside other listings: asked again with none open, as
          // the walk always did, so the verdict is the one it would give.
          finish();
          auto alone = listDir(client_, path, bound);
          if (alone.ok()) off_ = true;
          return alone;
        }
        return j.Why ? *j.Why : tooLong(path);
      }
      if (!client_.alive()) return Error{sftp::kConnectionLost};
      bool refused = j.Why && j.Why->Message != kDropped;
      begin(path, bound);
      jobs_.back().Retried = refused;
    }
  }

  // Takes the replies that have arrived, and sends at once what they call
  // for: the server is never left idle while the walk is elsewhere.
  bool progress() {
    while (outstanding() && client_.replyArriving())
      if (!handleNext()) return false;
    return flush();
  }

  // Lets every listing under way finish, so that the session is free; what
  // came is kept.
  void finish() {
    while (outstanding())
      if (!handleNext()) break;
    (void)flush();
  }

  // Ends every listing: waits for the replies still due, closes the handles
  // and forgets what came.
  void stop() {
    for (Job& j : jobs_) j.Dropped = true;
    finish();
    jobs_.clear();
    held_ = 0;
  }

 private:
  struct Job {
    enum { Outstanding, Done, Failed } State = Outstanding;
    std::string Path, Handle;  // no handle yet: the OPENDIR is outstanding
    uint32_t Req = 0;
    bool Dropped = false;
    // The walk waits for it: bounded by the walk's bound, not counted as
    // read ahead, and its failure is the listing's.
    bool Needed = false;
    bool Retried = false;  // needed after the server refused it read ahead
    bool Crowded = false;  // it failed while other listings were under way
    ListingBound Bound{};
    Listing L;
    std::chrono::steady_clock::time_point DoneAt;
    std::optional<Error> Why;
    bool outstanding() const { return State == Outstanding; }
  };

  void begin(std::string path, std::optional<ListingBound> needed) {
    Job j;
    j.Path = std::move(path);
    j.Req = client_.queueOpenDir(j.Path);
    j.Needed = needed.has_value();
    j.Bound = needed ? *needed : bound_;
    jobs_.push_back(std::move(j));
  }

  std::vector<Job>::iterator find(const std::string& path) {
    return std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.Path == path; });
  }

  void fail(Job& j, Error e) {
    j.Crowded = std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& q) { return &q != &j && q.outstanding(); });
    if (!j.Handle.empty()) client_.closeUnawaited(j.Handle);
    if (!j.Needed) held_ -= j.L.CountedBytes;
    j.L = Listing{};
    j.State = Job::Failed;
    j.Why = std::move(e);
  }

  bool outstanding() const {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.outstanding(); });
  }

  bool flush() { return client_.flush().ok() || failAll(); }

  // Reads one reply, waiting for it, and moves its listing on (what that
  // asks for is queued, not sent); false once the session is broken, when
  // every listing under way has failed.
  bool handleNext() {
    auto r = client_.receive();
    if (!r.ok()) return failAll();
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.outstanding() && j.Req == r->Id; });
    if (it == jobs_.end()) return failAll();  // every request pending is a listing's
    Job& j = *it;
    const Error dropped{kDropped};
    if (j.Handle.empty()) {
      auto h = client_.handleOf(*r);
      if (!h.ok()) {
        fail(j, h.error());
      } else {
        j.Handle = std::move(h).value();
        if (j.Dropped)
          fail(j, dropped);
        else
          j.Req = client_.queueReadDir(j.Handle);
      }
    } else {
      names_.clear();
      bool eof = false;
      Status st = client_.namesOf(*r, names_, eof);
      if (!st.ok()) {
        fail(j, st.error());
      } else if (j.Dropped) {
        fail(j, dropped);
      } else if (eof) {
        client_.closeUnawaited(j.Handle);
        j.Handle.clear();
        j.State = Job::Done;
        j.DoneAt = std::chrono::steady_clock::now();
      } else {
        uint64_t before = j.L.CountedBytes;
        st = addNames(j.L, names_, j.Bound, j.Path);
        if (!j.Needed) held_ += j.L.CountedBytes - before;
        if (!st.ok())
          fail(j, st.error());
        else if (!j.Needed && held_ > kAheadBytes)
          fail(j, dropped);
        else
          j.Req = client_.queueReadDir(j.Handle);
      }
    }
    return true;
  }

  bool failAll() {
    for (Job& j : jobs_)
      if (j.State != Job::Done) {
        j.State = Job::Failed;
        j.Why = Error{sftp::kConnectionLost};
      }
    return false;
  }

  static constexpr char kDropped[] = "dropped";  // over kAheadBytes, or stopped

  sftp::Client& client_;
  ListingBound bound_;
  bool off_ = false;
  std::vector<Job> jobs_;
  uint64_t held_ = 0;
  std::vector<sftp::NameEntry> names_;
};

// The local folder of a remote directory; "" (a LocalDir left empty) is
// the working directory, which exists.
Status makeLocalDir(const std::string& local) { return makeDirs(local.empty() ? "." : local); }

// The path of the directory the walk is in. Going down appends to it, so
// going back up mostly just cuts it again; only a join that did not keep the
// parent as its prefix (at the top: "." or "/x/.." given as the folder) keeps
// a copy of the parent. Memory thus grows with the length of the path, not
// with its length times the depth.
class PathTrail {
 public:
  explicit PathTrail(std::string top) : cur_(std::move(top)) {}
  const std::string& path() const { return cur_; }
  void enter(std::string child) {
    if (child.size() > cur_.size() && child.compare(0, cur_.size(), cur_) == 0) {
      marks_.push_back({cur_.size(), {}, false});
    } else {
      marks_.push_back({0, std::move(cur_), true});
    }
    cur_ = std::move(child);
  }
  void leave() {
    Mark& m = marks_.back();
    if (m.Restore)
      cur_ = std::move(m.Saved);
    else
      cur_.resize(m.Length);
    marks_.pop_back();
  }

 private:
  struct Mark {
    size_t Length;
    std::string Saved;
    bool Restore;
  };
  std::string cur_;
  std::vector<Mark> marks_;
};

// One directory on the way down: what is left of its listing.
struct Frame {
  std::vector<DirEntry> Entries;
  size_t Next = 0;
  uint64_t CountedEntries = 0, CountedBytes = 0;
  size_t Scanned = 0;          // entries looked at for listing ahead
  uint64_t DownloadsAtStart = 0;
  // The subfolder entered last had none of its own: the next ones are
  // likely alike, each soon done, so theirs are worth listing ahead. (Not
  // so for folders with subtrees: theirs would wait long, holding room.)
  bool ListAhead = false;
};

class Walk {
 public:
  Walk(sftp::Client& client, bool ungzip, ListingBound bound)
      : client_(client), ungzip_(ungzip), bound_(bound), ahead_(client, bound) {}

  bool run(const std::string& remote, const std::string& local) {
    auto top = listDir(client_, remote, bound_);
    if (!top.ok()) return false;  // the whole tree is tried again next run
    (void)makeLocalDir(local);  // if it failed, the downloads below fail one by one
    remote_.emplace(remote);
    local_.emplace(local);
    push(std::move(*top));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.Next == f.Entries.size()) {
        pop();
        continue;
      }
      DirEntry e = std::move(f.Entries[f.Next++]);  // frees a long name as it goes
      entry(e);
    }
    ahead_.stop();
    return true;
  }

 private:
  void push(Listing l) {
    heldEntries_ += l.CountedEntries;
    heldBytes_ += l.CountedBytes;
    stack_.push_back(Frame{std::move(l.Entries), 0, l.CountedEntries, l.CountedBytes, 0, downloads_});
    dirKey_.clear();
  }

  void pop() {
    heldEntries_ -= stack_.back().CountedEntries;
    heldBytes_ -= stack_.back().CountedBytes;
    // A whole subtree with nothing to fetch: the walk is going through what
    // is already in place, and the listings are what it waits for.
    if (stack_.back().DownloadsAtStart == downloads_) quiet_ = true;
    stack_.pop_back();
    if (!stack_.empty()) {
      remote_->leave();
      local_->leave();
    }
    dirKey_.clear();
  }

  // What a listing may still bring while the open directories hold theirs.
  ListingBound budget() const {
    auto left = [](uint64_t all, uint64_t used) { return used < all ? all - used : 0; };
    return {left(bound_.Entries, heldEntries_), left(bound_.Bytes, heldBytes_)};
  }

  // The claim key of the current local folder, looked up when first needed.
  const std::string& dirKey() {
    if (dirKey_.empty()) dirKey_ = localDirKey(local_->path());
    return dirKey_;
  }

  bool programFile(std::string_view name) { return isProgramFileName(name) && isProgramFile(dirKey(), name); }

  void entry(const DirEntry& e) {
    if (!localNameStorable(e.Name)) return;
    if (kLocalNamesIgnoreCase && !taken_.take(stack_.size(), local_->path(), e.Name)) return;  // first one wins
    bool unpack = !e.IsDir && ungzip_ && hasGzSuffix(e.Name);
    std::string_view outName = unpack ? std::string_view(e.Name).substr(0, e.Name.size() - 3) : std::string_view();
    // The program's own files are never written, nor unpacked over; nor is
    // an output name this system cannot store ("a..gz" on Windows).
    if (unpack && !localNameStorable(outName)) return;
    if (programFile(e.Name) || (unpack && programFile(outName))) return;
    // Below the top the folders are results of these joins: the name is
    // appended, not the whole path cleaned again.
    bool top = stack_.size() == 1;
    std::string rPath = top ? joinRemotePath(remote_->path(), e.Name) : appendRemoteName(remote_->path(), e.Name);
    std::string lPath = top ? joinLocalPath(local_->path(), e.Name) : appendLocalName(local_->path(), e.Name);
    if (e.IsDir) {
      // Listings kept from before a fetch are used too, if still fresh.
      auto listing = quiet_ || ahead_.any() ? listAhead(rPath) : listDir(client_, rPath, budget());
      if (!listing.ok()) return;                   // the subtree is tried again next run
      stack_.back().ListAhead =
          std::none_of(listing->Entries.begin(), listing->Entries.end(), [](const DirEntry& d) { return d.IsDir; });
      (void)makeLocalDir(lPath);                   // as at the top
      remote_->enter(std::move(rPath));
      local_->enter(std::move(lPath));
      push(std::move(*listing));  // finished before the next entry of this one
      return;
    }
    setCurrFile(e.Name);
    // A file already in place costs one attribute query: it is claimed only
    // to be written, and looked at again once claimed, since another worker
    // may have finished it in between.
    if (!shouldDownload(e, lPath, ungzip_)) return;
    LocalClaim claim = claimLocalFile(dirKey(), e.Name);
    if (!claim.held()) return;  // another worker is writing it; next run
    if (!shouldDownload(e, lPath, ungzip_)) return;
    // The output is claimed before the fetch, so that nothing stands between
    // the .gz being whole and its unpack, and no .gz is fetched that could
    // not be unpacked.
    LocalClaim out = unpack ? claimLocalFile(dirKey(), outName) : LocalClaim();
    if (unpack && !out.held()) return;  // another worker is writing it; next run
    // The copy needs the session to itself.
    ahead_.finish();
    quiet_ = false;
    ++downloads_;
    if (!downloadFile(client_, rPath, lPath).ok()) return;  // retried next run
    addDownloaded();
    if (unpack) doUnGzip(lPath);
  }

  // The listing of `rPath`, a directory of the current folder, with those
  // of the next directories in it asked for meanwhile.
  Result<Listing> listAhead(const std::string& rPath) {
    ahead_.need(rPath, budget());
    Frame& f = stack_.back();
    bool top = stack_.size() == 1;
    if (!quiet_ || !f.ListAhead) return ahead_.take(rPath, budget());
    for (f.Scanned = std::max(f.Scanned, f.Next); f.Scanned < f.Entries.size() && ahead_.room(); ++f.Scanned) {
      const DirEntry& d = f.Entries[f.Scanned];
      if (!d.IsDir || !localNameStorable(d.Name) || isProgramFileName(d.Name)) continue;
      std::string p = top ? joinRemotePath(remote_->path(), d.Name) : appendRemoteName(remote_->path(), d.Name);
      if (p != rPath && !ahead_.has(p)) ahead_.start(std::move(p));
    }
    return ahead_.take(rPath, budget());
  }

  sftp::Client& client_;
  bool ungzip_;
  ListingBound bound_;
  Lookahead ahead_;
  bool quiet_ = false;        // listings are read ahead (see pop)
  uint64_t downloads_ = 0;    // fetches begun in this walk
  std::vector<Frame> stack_;
  std::optional<PathTrail> remote_, local_;
  std::string dirKey_;
  uint64_t heldEntries_ = 0, heldBytes_ = 0;
  TakenNames taken_;  // on case-blind systems only
};

}  // namespace

uint64_t listingEntryCost(size_t nameLen) {
  uint64_t cost = 3 * sizeof(DirEntry);
  if (nameLen > std::string().capacity())
    cost += (nameLen + 1 + kHeapBlockAlign - 1) / kHeapBlockAlign * kHeapBlockAlign + kHeapBlockHeader;
  return cost;
}

std::string_view lastNameElement(std::string_view sent) {
  while (!sent.empty() && sent.back() == '/') sent.remove_suffix(1);
  size_t slash = sent.rfind('/');
  return slash == std::string_view::npos ? sent : sent.substr(slash + 1);
}

bool usableEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

Result<std::vector<DirEntry>> listRemoteDir(sftp::Client& client, const std::string& path, ListingBound bound) {
  auto l = listDir(client, path, bound);
  if (!l.ok()) return l.error();
  return std::move(l->Entries);
}

bool downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip,
                       ListingBound bound) {
  return Walk(client, ungzip, bound).run(remote, local);
}

bool shouldDownload(const DirEntry& remote, const std::string& localPath, bool ungzip) {
  auto info = statPath(localPath);
  // A path that cannot be examined (no access, a name the system refuses)
  // could not be written either.
  if (!info.ok()) return false;
  if (!info->Exists) return true;
  if (ungzip && !info->IsDir && hasGzSuffix(localPath)) return true;
  return info->Size != remote.Size;
}

Status downloadFile(sftp::Client& client, const std::string& rPath, const std::string& lPath) {
  // The size is asked for together with the open, one round trip for both.
  auto remote = client.openForReadAndStat(rPath);
  if (remote.OpenError) return *remote.OpenError;
  auto file = createOrTruncate(lPath);
  if (!file.ok()) {
    client.closeUnawaited(remote.Handle);
    return file.error();
  }
  Status copied = remote.StatError ? Status(*remote.StatError)
                                   : copyContent(client, remote.Handle, remote.Attributes, *file);
  Status closedLocal = file->close();
  // Nothing depends on the remote close: its reply is not waited for.
  client.closeUnawaited(remote.Handle);
  if (!copied.ok()) return copied;
  return closedLocal;
}
