#include "mirror/walk.h"

#include <algorithm>
#include <optional>

#include "mirror/claims.h"
#include "mirror/gzip.h"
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

// Requests are sent in batches of this many (one channel write each) once
// the window is full. Over a long line the pipeline holds on average about
// half a batch less than the window, so batches are small; pairs still halve
// the small packets a fast local line has to carry.
constexpr size_t kRequestBatch = 2;

// Reads the whole remote file through the plan into `out`.
Status copyContent(sftp::Client& client, const std::string& handle, const sftp::Attrs& attrs, File& out) {
  uint64_t size = attrs.HasSize ? attrs.Size : 0;
  bool regular = attrs.HasPermissions && (attrs.Permissions & 0xF000) == 0x8000;
  size_t window = 1;
  if (regular && size > sftp::kBlockSize) window = std::min(size / sftp::kBlockSize + 1, kMaxReaders) + 1;
  size_t batch = std::min(kRequestBatch, window);
  ReadPlan plan(size, window);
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

Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound) {
  auto handle = client.openDir(path);
  if (!handle.ok()) return handle.error();
  std::vector<sftp::NameEntry> names;
  Listing out;
  Status st;
  for (bool eof = false; !eof;) {
    names.clear();
    st = client.readDir(*handle, names, eof);
    if (!st.ok()) break;
    if (eof) break;
    out.CountedEntries += names.empty() ? kEmptyReplyCost : names.size();
    for (auto& n : names) out.CountedBytes += listingEntryCost(lastNameElement(n.Name).size());
    if (out.CountedEntries > bound.Entries || out.CountedBytes > bound.Bytes) {
      st = Error{"sftp: listing of " + path + " is longer than the walk takes"};
      break;
    }
    for (auto& n : names) {
      std::string_view name = lastNameElement(n.Name);
      if (!usableEntryName(name)) continue;
      DirEntry e;
      e.Size = n.Attributes.HasSize ? static_cast<int64_t>(n.Attributes.Size) : 0;
      e.IsDir = n.Attributes.HasPermissions && (n.Attributes.Permissions & 0xF000) == 0x4000;
      e.Name.assign(name);
      out.Entries.push_back(std::move(e));
    }
  }
  client.closeUnawaited(*handle);  // its outcome changes nothing
  if (!st.ok()) return st.error();
  return out;
}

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
};

class Walk {
 public:
  Walk(sftp::Client& client, bool ungzip, ListingBound bound) : client_(client), ungzip_(ungzip), bound_(bound) {}

  void run(const std::string& remote, const std::string& local) {
    auto top = listDir(client_, remote, bound_);
    if (!top.ok()) return;  // the whole tree is tried again next run
    if (!makeLocalDir(local).ok()) return;  // nothing below could be written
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
  }

 private:
  void push(Listing l) {
    heldEntries_ += l.CountedEntries;
    heldBytes_ += l.CountedBytes;
    stack_.push_back(Frame{std::move(l.Entries), 0, l.CountedEntries, l.CountedBytes});
    dirKey_.clear();
  }

  void pop() {
    heldEntries_ -= stack_.back().CountedEntries;
    heldBytes_ -= stack_.back().CountedBytes;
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
      auto listing = listDir(client_, rPath, budget());
      if (!listing.ok()) return;                   // the subtree is tried again next run
      if (!makeLocalDir(lPath).ok()) return;       // nothing below could be written
      remote_->enter(std::move(rPath));
      local_->enter(std::move(lPath));
      push(std::move(*listing));  // finished before the next entry of this one
      return;
    }
    setCurrFile(e.Name);
    // A file already in place costs one attribute query: it is claimed only
    // to be written, and looked at again once claimed, since another worker
    // may have finished it in between.
    if (!shouldDownload(e, lPath)) return;
    LocalClaim claim = claimLocalFile(dirKey(), e.Name);
    if (!claim.held()) return;  // another worker is writing it; next run
    if (!shouldDownload(e, lPath)) return;
    if (!downloadFile(client_, rPath, lPath).ok()) return;  // retried next run
    addDownloaded();
    if (unpack) {
      LocalClaim out = claimLocalFile(dirKey(), outName);
      if (out.held())
        doUnGzip(lPath);
      else
        (void)removeFile(lPath);  // fetched and unpacked again next run
    }
  }

  sftp::Client& client_;
  bool ungzip_;
  ListingBound bound_;
  std::vector<Frame> stack_;
  std::optional<PathTrail> remote_, local_;
  std::string dirKey_;
  uint64_t heldEntries_ = 0, heldBytes_ = 0;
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

void downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip,
                       ListingBound bound) {
  Walk(client, ungzip, bound).run(remote, local);
}

bool shouldDownload(const DirEntry& remote, const std::string& localPath) {
  auto info = statPath(localPath);
  // A path that cannot be examined (no access, a name the system refuses)
  // could not be written either.
  if (!info.ok()) return false;
  if (!info->Exists) return true;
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
