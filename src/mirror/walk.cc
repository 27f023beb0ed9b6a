#include "mirror/walk.h"

#include <algorithm>

#include "mirror/claims.h"
#include "mirror/gzip.h"
#include "mirror/read_plan.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "schedule/progress.h"
#include "sftp/wire.h"

namespace {

// A server can invent directories without end; past this depth a subtree
// is left out rather than running the worker's stack dry.
constexpr int kMaxDepth = 512;
constexpr uint64_t kMaxReaders = 64;

bool usableName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Requests are sent in batches of this many (one channel write each) once
// the window is full.
constexpr size_t kRequestBatch = 8;

// Reads the whole remote file through the plan into `out`.
Status copyContent(sftp::Client& client, const std::string& handle, const sftp::Attrs& attrs, File& out) {
  uint64_t size = attrs.HasSize ? attrs.Size : 0;
  bool regular = attrs.HasPermissions && (attrs.Permissions & 0xF000) == 0x8000;
  size_t window = 1;
  if (regular && size > sftp::kBlockSize) window = std::min(size / sftp::kBlockSize + 1, kMaxReaders) + 1;
  size_t batch = std::min(kRequestBatch, window);
  ReadPlan plan(size, window);
  for (;;) {
    bool refill = plan.outstanding() == 0 || window - plan.outstanding() >= batch;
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

void walk(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip, int depth) {
  if (depth > kMaxDepth) return;
  auto entries = listRemoteDir(client, remote);
  if (!entries.ok()) return;  // the subtree is tried again next run
  (void)makeDirs(local);      // failures show up as failed downloads below
  std::string dirKey = localDirKey(local);
  for (const DirEntry& e : *entries) {
    if (!usableName(e.Name)) continue;
    std::string rPath = joinRemotePath(remote, e.Name);
    std::string lPath = joinLocalPath(local, e.Name);
    if (e.IsDir) {
      walk(client, rPath, lPath, ungzip, depth + 1);
      continue;
    }
    setCurrFile(e.Name);
    LocalClaim claim = claimLocalFile(dirKey, e.Name);
    if (!claim.held()) continue;  // another worker is writing it; next run
    if (!shouldDownload(e, lPath)) continue;
    if (!downloadFile(client, rPath, lPath).ok()) continue;  // retried next run
    addDownloaded();
    if (ungzip && hasGzSuffix(lPath)) {
      LocalClaim out = claimLocalFile(dirKey, e.Name.substr(0, e.Name.size() - 3));
      if (out.held())
        doUnGzip(lPath);
      else
        (void)removeFile(lPath);  // fetched and unpacked again next run
    }
  }
}

}  // namespace

Result<std::vector<DirEntry>> listRemoteDir(sftp::Client& client, const std::string& path) {
  auto handle = client.openDir(path);
  if (!handle.ok()) return handle.error();
  std::vector<sftp::NameEntry> names;
  std::vector<DirEntry> out;
  Status st;
  for (bool eof = false; !eof;) {
    names.clear();
    st = client.readDir(*handle, names, eof);
    if (!st.ok()) break;
    for (auto& n : names) {
      if (n.Name == "." || n.Name == "..") continue;
      DirEntry e;
      e.Size = n.Attributes.HasSize ? static_cast<int64_t>(n.Attributes.Size) : 0;
      e.IsDir = n.Attributes.HasPermissions && (n.Attributes.Permissions & 0xF000) == 0x4000;
      e.Name = std::move(n.Name);
      out.push_back(std::move(e));
    }
  }
  client.closeUnawaited(*handle);  // its outcome changes nothing
  if (!st.ok()) return st.error();
  return out;
}

void downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip) {
  walk(client, remote, local, ungzip, 0);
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
