#include "mirror/walk.h"

#include <algorithm>
#include <optional>

#include "mirror/prefetch.h"
#include "mirror/claims.h"
#include "mirror/gzip.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "schedule/progress.h"

namespace {

// The longest name any local file system stores (NTFS counts UTF-16 units,
// ext4 and most others bytes; bytes are the stricter measure for UTF-8).
constexpr size_t kMaxNameBytes = 255;
// The allocator's share of a heap block: its size header, and the rounding
// of every block to 16 bytes (glibc; others are alike or leaner).
constexpr uint64_t kHeapBlockAlign = 16;
constexpr uint64_t kHeapBlockHeader = 16;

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
  FolderFiles Files;  // the local files its entries reached, while it is open
};

class Walk {
 public:
  Walk(sftp::Client& client, bool ungzip, ListingBound bound, AheadHistory& history, WalkCounts& counts)
      : client_(client), ungzip_(ungzip), bound_(bound), history_(history), counts_(counts),
        ahead_(client, bound, [this](DirEntry& e, const FolderPaths& in) { return guess(e, in); }, ungzip) {
    if (history.OneHandle || (history.Cut && history.Again)) {
      narrowTurns_ = UINT64_MAX;
    } else if (history.Cut) {
      narrowTurns_ = history.Turns;
    }
    limit_ = narrowTurns_ > 0 ? 1 : kAheadJobs;
    ahead_.setLimit(limit_);
  }

  bool run(const std::string& remote, const std::string& local) {
    bool listed = walk(remote, local);
    history_.OneHandle = history_.OneHandle || client_.handlesRepeated();
    if (client_.alive()) {
      history_.Cut = history_.Again = false;
      history_.Turns = 0;
    } else {
      history_.Again = history_.Cut;
      history_.Cut = true;
      history_.Turns = turns_;
    }
    return listed;
  }

 private:
  bool walk(const std::string& remote, const std::string& local) {
    auto top = listDir(client_, remote, bound_, ungzip_);
    if (!top.ok()) return false;  // the whole tree is tried again next run
    own_ = ProgramFiles::now();  // as they are now: a file replaced since is another one
    // If it failed, the downloads below fail one by one.
    if (!makeLocalDir(local).ok()) {
      uncreated_ = 1;
      ++counts_.LocalFailed;  // walk counts
    }
    remote_.emplace(remote);
    local_.emplace(local);
    push(std::move(*top));
    ahead_.entered(key_, stack_.back().Entries, {remote, local, true});
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.Next == f.Entries.size()) {
        pop();
        continue;
      }
      key_.resize(stack_.size());
      key_.back() = static_cast<uint32_t>(f.Next);
      DirEntry e = std::move(f.Entries[f.Next++]);  // frees a long name as it goes
      if (++turns_ > narrowTurns_ && limit_ < kAheadJobs) ahead_.setLimit(limit_ *= 2);
      ahead_.at(key_);
      entry(e);
      // After the entry's own requests, if any: what comes next follows them.
      ahead_.progress();
    }
    ahead_.stop();
    return true;
  }

  void push(Listing l) {
    counts_.NamesNotStorable += static_cast<int64_t>(l.Unusable);  // walk counts
    counts_.TwinsSkipped += static_cast<int64_t>(l.Twins);         // walk counts
    heldEntries_ += l.CountedEntries;
    heldBytes_ += l.CountedBytes;
    stack_.push_back(Frame{std::move(l.Entries), 0, l.CountedEntries, l.CountedBytes, FolderFiles()});
    dirKey_.clear();
  }

  void pop() {
    heldEntries_ -= stack_.back().CountedEntries;
    heldBytes_ -= stack_.back().CountedBytes;
    stack_.pop_back();
    if (stack_.size() < uncreated_) uncreated_ = 0;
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

  // What the walk does with an entry of the folder `remote` (`local`): the
  // one place of its decisions, at the entry's turn (`atTurn`, with this
  // folder's program files looked up) and ahead of it (a name that may be
  // one of them is left for its turn).
  EntryPlan plan(const DirEntry& e, const std::string& remote, const std::string& local, bool top, bool atTurn) {
    EntryPlan p;
    if (!taken(e, atTurn)) return p;
    // Below the top the folders are results of these joins: the name is
    // appended, not the whole path cleaned again.
    p.RPath = top ? joinRemotePath(remote, e.Name) : appendRemoteName(remote, e.Name);
    p.LPath = top ? joinLocalPath(local, e.Name) : appendLocalName(local, e.Name);
    p.What = e.IsDir ? EntryPlan::Folder : EntryPlan::File;
    return p;
  }

  // Whether the entry's name is one the walk takes (plan()).
  bool taken(const DirEntry& e, bool atTurn) {
    if (!localNameStorable(e.Name)) {
      if (atTurn) ++counts_.NamesNotStorable;  // walk counts
      return false;
    }
    bool unpack = !e.IsDir && ungzip_ && hasGzSuffix(e.Name);
    std::string_view outName = unpack ? std::string_view(e.Name).substr(0, e.Name.size() - 3) : std::string_view();
    // The program's own files are never written, nor unpacked over; nor is
    // an output name this system cannot store ("a..gz" on Windows).
    if (unpack && !localNameStorable(outName)) {
      if (atTurn) ++counts_.NamesNotStorable;  // walk counts
      return false;
    }
    auto programFile = [&](std::string_view name) {
      return isProgramFileName(name) && (!atTurn || isProgramFile(dirKey(), name));
    };
    return !programFile(e.Name) && !(unpack && programFile(outName));
  }

  // Whether a file must be fetched, as far as the local side tells.
  bool wanted(const DirEntry& e, const std::string& lPath) const { return shouldDownload(e, lPath, ungzip_); }

  // Ahead of the walk: folders to list, and only the files it will fetch.
  // A file found in place is marked so, and its turn takes that for its
  // first look unless it grew stale (inPlace()).
  EntryPlan guess(DirEntry& e, const FolderPaths& in) {
    EntryPlan p = plan(e, in.Remote, in.Local, in.Top, false);
    if (p.What == EntryPlan::File && !wanted(e, p.LPath)) {
      p.What = EntryPlan::Skip;
      e.InPlaceEpoch = epoch();
    } else if (p.What == EntryPlan::File && !ownLocalNames(e, p.LPath)) {
      p.What = EntryPlan::Skip;  // another name's file, most likely: its turn decides
    }
    return p;
  }

  // Whether the local files the entry would write are known by its own
  // names, or new. Another name (a short 8.3 name) reaches a file that its
  // own name's entry reaches too, so the turn will likely refuse it.
  bool ownLocalNames(const DirEntry& e, const std::string& lPath) const {
    if (!kLocalNamesIgnoreCase) return true;
    auto own = [](const std::string& path, std::string_view name) {
      auto stored = storedName(path);
      return stored.ok() && (!*stored || upcaseName(**stored) == upcaseName(name));
    };
    if (!own(lPath, e.Name)) return false;
    if (!ungzip_ || !hasGzSuffix(e.Name)) return true;
    return own(lPath.substr(0, lPath.size() - 3), std::string_view(e.Name).substr(0, e.Name.size() - 3));
  }

  // Verdicts of the look ahead hold within one epoch: it ends when the walk
  // has written a local file (the file may be one looked at, or stand where
  // one was), and when it is kAheadMaxAge old, so no verdict is older than
  // the listings and files asked ahead may be.
  uint32_t epoch() {
    if (std::chrono::steady_clock::now() - epochSince_ >= kAheadMaxAge) nextEpoch();
    return epoch_;
  }
  void nextEpoch() {
    if (++epoch_ == 0) epoch_ = 1;
    epochSince_ = std::chrono::steady_clock::now();
  }
  bool inPlace(const DirEntry& e) { return e.InPlaceEpoch != 0 && e.InPlaceEpoch == epoch(); }

  void entry(const DirEntry& e) {
    bool top = stack_.size() == 1;
    FolderFiles& files = stack_.back().Files;
    if (!e.IsDir && inPlace(e)) {
      // Found in place moments ago, and nothing written since: the names
      // are checked at the turn as ever, the file is not looked at again
      // but to learn which file it is, where another name may reach it.
      if (!taken(e, true)) return;
      setCurrFile(e.Name);
      if (files.byIdentity()) files.inPlace(plan(e, remote_->path(), local_->path(), top, true).LPath);
      return;
    }
    EntryPlan p = plan(e, remote_->path(), local_->path(), top, true);
    if (p.What == EntryPlan::Skip) return;
    if (p.What == EntryPlan::Folder) {
      FolderFiles::Target dir;
      if (!files.mayEnter(p.LPath, dir)) {  // a folder an earlier name reached (its short name)
        ahead_.notEntered(key_);
        return;
      }
      auto listing = ahead_.listing(key_, p.RPath, budget());
      if (!listing.ok()) {
        ++counts_.ListingsFailed;  // walk counts
        return;  // the subtree is tried again next run
      }
      // As at the top; below a folder that could not be made none can be.
      if (uncreated_ == 0 && !makeLocalDir(p.LPath).ok()) {
        uncreated_ = stack_.size() + 1;
        ++counts_.LocalFailed;  // walk counts
      }
      files.entered(p.LPath, dir);
      FolderPaths in{p.RPath, p.LPath, false};
      remote_->enter(std::move(p.RPath));
      local_->enter(std::move(p.LPath));
      push(std::move(*listing));  // finished before the next entry of this one
      ahead_.entered(key_, stack_.back().Entries, std::move(in));
      return;
    }
    setCurrFile(e.Name);
    // A file already in place costs one attribute query: it is claimed only
    // to be written, and looked at again once claimed, since another worker
    // may have finished it in between.
    if (!wanted(e, p.LPath)) return files.inPlace(p.LPath);
    LocalClaim claim = claimLocalFile(dirKey(), e.Name);
    if (!claim.held()) return;  // another worker is writing it; next run
    if (!wanted(e, p.LPath)) return files.inPlace(p.LPath);
    // The output is claimed before the fetch, so that nothing stands between
    // the .gz being whole and its unpack, and no .gz is fetched that could
    // not be unpacked.
    bool unpack = ungzip_ && hasGzSuffix(e.Name);
    std::string_view outName = unpack ? std::string_view(e.Name).substr(0, e.Name.size() - 3) : std::string_view();
    LocalClaim out = unpack ? claimLocalFile(dirKey(), outName) : LocalClaim();
    if (unpack && !out.held()) return;  // another worker is writing it; next run
    // Which files the names reach decides, before anything is asked or
    // written: none of the program's, none an earlier name reached. Each is
    // checked again as it is opened, before it is truncated.
    FolderFiles::Target got, made;
    std::string outPath = unpack ? p.LPath.substr(0, p.LPath.size() - 3) : std::string();
    if (!files.mayWrite(own_, p.LPath, got, !unpack) || (unpack && !files.mayWrite(own_, outPath, made))) return;
    auto openGot = [&](const std::string& path) {
      auto f = files.open(own_, path, got, !unpack);
      // Opened again (asked again alone, or emptied): the file it made is its own.
      if (f.ok() && !got.Existed)
        if (auto id = fileIdentity(*f); id.ok()) got = {true, *id};
      return f;
    };
    int64_t bytesBefore = ahead_.localBytes(), failuresBefore = ahead_.localFailures();
    bool fetched = ahead_.fetch(key_, p.RPath, p.LPath, openGot).ok();  // if not, retried next run
    if (ahead_.localFailures() != failuresBefore) ++counts_.LocalFailed;  // walk counts
    if (fetched) {
      ++counts_.FilesFetched;                                         // walk counts
      counts_.BytesFetched += ahead_.localBytes() - bytesBefore;      // walk counts
      addDownloaded();
    }
    if (fetched && unpack) doUnGzip(p.LPath, [&](const std::string& path) { return files.open(own_, path, made); });
    nextEpoch();
  }

  sftp::Client& client_;
  bool ungzip_;
  ListingBound bound_;
  AheadHistory& history_;
  WalkCounts& counts_;
  // Entries with nothing asked ahead, after a run that lost its session.
  uint64_t narrowTurns_ = 0, turns_ = 0;
  size_t limit_ = 1;
  // The depth of the first folder on the way down that could not be made.
  size_t uncreated_ = 0;
  Prefetcher ahead_;
  ProgramFiles own_;
  std::vector<Frame> stack_;
  WalkKey key_;  // the place of the entry the walk is at
  std::optional<PathTrail> remote_, local_;
  std::string dirKey_;
  uint64_t heldEntries_ = 0, heldBytes_ = 0;
  uint32_t epoch_ = 1;
  std::chrono::steady_clock::time_point epochSince_ = std::chrono::steady_clock::now();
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
                       ListingBound bound, WalkCounts* counts) {
  AheadHistory once;
  return downloadRecursive(client, remote, local, ungzip, once, bound, counts);
}

bool downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip,
                       AheadHistory& history, ListingBound bound, WalkCounts* counts) {
  WalkCounts ignored;
  return Walk(client, ungzip, bound, history, counts ? *counts : ignored).run(remote, local);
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
  Prefetcher one(client, kListingBound, nullptr);
  return one.fetch({}, rPath, lPath);
}
