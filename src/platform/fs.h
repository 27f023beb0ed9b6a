// Local file system: the few operations the task file, the mirror and the
// unpacker need. Paths are UTF-8 byte strings in the platform's own syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// What a path refers to, following symbolic links.
struct PathInfo {
  bool Exists = false;  // false: the path, or a directory on it, is missing
  bool IsDir = false;
  int64_t Size = 0;
};

// Looks the path up following links. A missing path is not an error: it
// gives Exists false. Any other failure (access denied, a name the system
// refuses) is an error.
Result<PathInfo> statPath(const std::string& path);

// The absolute form of `path` with links, "." and ".." resolved as far as
// the path exists (std::filesystem::weakly_canonical); `path` as given when
// the system cannot resolve it.
std::string resolvedPath(const std::string& path);

// Creates the directory and every missing parent. An existing directory is
// success; an existing non-directory is an error.
Status makeDirs(const std::string& path);

// Deletes a file (not a directory).
Status removeFile(const std::string& path);

// Creates a new file holding exactly `data`, with permission bits 0644. Fails
// if the file exists already, so nothing is ever overwritten.
Status writeNewFile(const std::string& path, std::string_view data);

// A move-only open file; closes itself. Close explicitly to learn about late
// write errors.
class File {
 public:
  File() = default;
  explicit File(intptr_t h) : h_(h) {}
  File(File&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return h_ != -1; }
  intptr_t handle() const { return h_; }
  Status close();

 private:
  intptr_t h_ = -1;
};

// Opens an existing file for reading.
Result<File> openForRead(const std::string& path);

// Creates the file, or truncates it to zero when it exists, for reading and
// writing; a new file gets the default permissions (not read-only).
Result<File> createOrTruncate(const std::string& path);

// createOrTruncate in two steps: the file opened (created when missing)
// with its content left alone, so that the caller can learn which file the
// name reached (fileIdentity) before truncateFile empties it. A file that
// createOrTruncate would refuse is refused here too.
Result<File> openForOverwrite(const std::string& path);
Status truncateFile(File& f);

// How a caller opens a local file that it is about to write whole;
// createOrTruncate when empty.
using OpenOutput = std::function<Result<File>(const std::string& path)>;

// Which file a handle or a path reaches, whatever name reached it (a hard
// or symbolic link, a folder link, another letter case, a short 8.3 name):
// device and inode on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  uint64_t IndexHigh = 0;  // the upper half of a 128-bit file id (ReFS)
  bool operator==(const FileIdentity&) const = default;
};
struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    uint64_t h = id.Index * 0x9E3779B97F4A7C15ull ^ id.IndexHigh * 0xC2B2AE3D27D4EB4Full ^ id.Volume;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

Result<FileIdentity> fileIdentity(const File& f);

// The identity of what `path` names, following links (files and folders
// alike); nullopt when it does not exist. The file is opened for its
// attributes only: neither its content nor its sharing is touched.
Result<std::optional<FileIdentity>> pathIdentity(const std::string& path);

// The name the file system keeps for the last element of `path`, which
// may differ from the one asked for by letter case or, on Windows, because
// `path` used the short 8.3 name; nullopt when the path does not exist.
// POSIX keeps every name as it is asked for.
Result<std::optional<std::string>> storedName(const std::string& path);

// The program file that runs and, on Windows, the DLLs beside it (at most
// kMaxProgramLibraries of them), as paths the calls above take.
inline constexpr size_t kMaxProgramLibraries = 64;
std::vector<std::string> programImagePaths();

// Reads up to `cap` bytes; 0 means end of file.
Result<size_t> readSome(File& f, char* buf, size_t cap);

// Writes all bytes, retrying partial writes.
Status writeAll(File& f, const char* data, size_t len);
