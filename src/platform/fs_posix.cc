// POSIX file system calls. Each failure carries the operation, the path and
// the system's own reason.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"

namespace {

Error posixError(std::string_view op, const std::string& path, int err) {
  std::string m(op);
  m += " ";
  m += path;
  m += ": ";
  m += strerror(err);
  return Error{std::move(m)};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<PathInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return PathInfo{};
    return posixError("stat", path, err);
  }
  PathInfo info;
  info.Exists = true;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Size = static_cast<int64_t>(st.st_size);
  return info;
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return posixError("mkdir", path, ENOENT);
  if (isDirectory(path)) return okStatus();
  // Usually only the last element is missing (the walk creates parents
  // first): one call then, not one per element of a deep path.
  if (::mkdir(path.c_str(), 0777) == 0) return okStatus();
  if (errno == EEXIST && isDirectory(path)) return okStatus();
  // Create each missing element from the top; "a//b" and a trailing "/" are
  // fine since mkdir of an existing directory is skipped.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      int err = errno;
      if (err == EEXIST && isDirectory(prefix)) continue;
      return posixError("mkdir", prefix, err);
    }
  }
  return okStatus();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return posixError("remove", path, errno);
  return okStatus();
}

Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return posixError("create", path, errno);
  File f(fd);
  // The umask may have taken bits away; the file is meant to be 0644.
  ::fchmod(fd, 0644);
  Status w = writeAll(f, data.data(), data.size());
  Status c = f.close();
  if (!w.ok()) return w;
  return c;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

File::~File() { (void)close(); }

Status File::close() {
  if (h_ == -1) return okStatus();
  int fd = static_cast<int>(h_);
  h_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return posixError("close", "file", errno);
  return okStatus();
}

Result<File> openForRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError("open", path, errno);
  return File(fd);
}

Result<File> createOrTruncate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return posixError("create", path, errno);
  return File(fd);
}

Result<File> openForOverwrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return posixError("create", path, errno);
  return File(fd);
}

Status truncateFile(File& f) {
  int fd = static_cast<int>(f.handle());
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return posixError("truncate", "file", errno);
  return okStatus();
}

namespace {
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
}
}  // namespace

Result<FileIdentity> fileIdentity(const File& f) {
  struct stat st {};
  if (::fstat(static_cast<int>(f.handle()), &st) != 0) return posixError("stat", "file", errno);
  return identityOf(st);
}

Result<std::optional<FileIdentity>> pathIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileIdentity>();
    return posixError("stat", path, err);
  }
  return std::optional<FileIdentity>(identityOf(st));
}

Result<std::optional<std::string>> storedName(const std::string& path) {
  auto info = statPath(path);
  if (!info.ok()) return info.error();
  if (!info->Exists) return std::optional<std::string>();
  size_t slash = path.rfind('/');
  return std::optional<std::string>(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> programImagePaths() {
  // Its libraries live in the system's folders, not beside it.
  return {"/proc/self/exe"};
}

Result<size_t> readSome(File& f, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(f.handle()), buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return posixError("read", "file", errno);
  }
}

Status writeAll(File& f, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(static_cast<int>(f.handle()), data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", "file", errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return okStatus();
}

std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? path : p.string();
}
