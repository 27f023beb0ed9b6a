// Windows file system calls. Paths arrive as UTF-8 and are turned into
// UTF-16 here only; long ones go out in extended-length form (long_path.h).
// Each failure carries the operation, the path and the system's own text.
// Every call that can wait on the disk or a share runs under a CallBound.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/call_bound_windows.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

Error failure(std::string_view op, std::string_view path, std::string_view why) {
  std::string m(op);
  m += " ";
  m += path;
  m += ": ";
  m += why;
  return Error{std::move(m)};
}

Error windowsError(std::string_view op, std::string_view path, DWORD code) {
  return failure(op, path, systemErrorText(code));
}

// How one bounded call ended: Late when the bound cancelled it.
struct Outcome {
  bool Ok = true;
  DWORD Err = 0;
  bool Late = false;
};

template <class Call>
Outcome bounded(Call call) {
  CallBound bound;
  if (call()) return {};
  DWORD err = GetLastError();
  return {false, err, bound.fired()};
}

Error windowsError(std::string_view op, std::string_view path, const Outcome& o) {
  if (!o.Late) return windowsError(op, path, o.Err);
  return failure(op, path,
                 "no answer from the file system within " + std::to_string(callBoundLimit().count() / 1000) + " s");
}

// The full path of `path`, as the system resolves it against the working
// directory; `path` as it is when the system cannot.
std::u16string fullPath(const std::u16string& path) {
  std::u16string out(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide(path), static_cast<DWORD>(out.size()), reinterpret_cast<wchar_t*>(out.data()),
                               nullptr);
    if (n == 0) return path;
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

// What the wide calls get: device paths as written, all others resolved
// and, when long, in extended-length form.
std::u16string systemPath(const std::string& path) {
  std::u16string w = utf8ToUtf16(path);
  if (w.empty() || isDevicePath(w)) return w;
  return extendedLengthPath(fullPath(w));
}

// Its close goes to the share as the other calls do, so it runs under a
// bound too (File::close says how far that reaches).
struct Handle {
  HANDLE H = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h) : H(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (H != INVALID_HANDLE_VALUE) (void)bounded([&] { return CloseHandle(H) != 0; });
  }
};

// Attributes of the link target: a symbolic link or junction is opened,
// which follows it, and asked through the handle.
Result<PathInfo> statTarget(const std::u16string& wpath, const std::string& path) {
  Handle h;
  Outcome o = bounded([&] {
    h.H = CreateFileW(wide(wpath), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return h.H != INVALID_HANDLE_VALUE;
  });
  if (!o.Ok) {
    if (!o.Late && isNotFoundError(o.Err)) return PathInfo{};  // a dangling link
    return windowsError("stat", path, o);
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  if (Outcome i = bounded([&] { return GetFileInformationByHandle(h.H, &fi) != 0; }); !i.Ok)
    return windowsError("stat", path, i);
  PathInfo info;
  info.Exists = true;
  info.IsDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.Size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  return info;
}

Result<PathInfo> statWide(const std::u16string& wpath, const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (Outcome o = bounded([&] { return GetFileAttributesExW(wide(wpath), GetFileExInfoStandard, &d) != 0; }); !o.Ok) {
    if (!o.Late && isNotFoundError(o.Err)) return PathInfo{};
    return windowsError("stat", path, o);
  }
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return statTarget(wpath, path);
  PathInfo info;
  info.Exists = true;
  info.IsDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.Size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  return info;
}

Result<File> openWith(const std::string& path, std::string_view op, DWORD access, DWORD share, DWORD disposition,
                      DWORD flags) {
  std::u16string w = systemPath(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  Outcome o = bounded([&] {
    h = CreateFileW(wide(w), access, share, nullptr, disposition, flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (!o.Ok) return windowsError(op, path, o);
  return File(reinterpret_cast<intptr_t>(h));
}

Result<FileIdentity> identityOfHandle(HANDLE h, std::string_view path) {
  // The 128-bit id where the system has it (FileIdInfo, Windows 8 and on):
  // on ReFS the 64-bit file index need not tell files apart. Its layout
  // is FILE_ID_INFO's, which the headers hide below that version.
  struct {
    ULONGLONG VolumeSerialNumber;
    BYTE FileId[16];
  } idInfo{};
  constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
  if (bounded([&] { return GetFileInformationByHandleEx(h, kFileIdInfo, &idInfo, sizeof idInfo) != 0; }).Ok) {
    FileIdentity id;
    id.Volume = idInfo.VolumeSerialNumber;
    memcpy(&id.Index, idInfo.FileId, 8);
    memcpy(&id.IndexHigh, idInfo.FileId + 8, 8);
    return id;
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  if (Outcome o = bounded([&] { return GetFileInformationByHandle(h, &fi) != 0; }); !o.Ok)
    return windowsError("identify", path, o);
  FileIdentity id;
  id.Volume = fi.dwVolumeSerialNumber;
  id.Index = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return id;
}

}  // namespace

Result<PathInfo> statPath(const std::string& path) {
  if (path.empty()) return PathInfo{};
  return statWide(systemPath(path), path);
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return windowsError("mkdir", path, ERROR_PATH_NOT_FOUND);
  // Walk up to the first directory that exists, then create downwards.
  std::vector<std::u16string> missing;
  std::u16string cur = systemPath(path);
  while (!cur.empty()) {
    auto info = statWide(cur, path);
    if (!info.ok()) return info.error();
    if (info->Exists) {
      if (info->IsDir) break;
      return windowsError("mkdir", path, ERROR_ALREADY_EXISTS);
    }
    missing.push_back(cur);
    cur = parentPath(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Outcome o = bounded([&] { return CreateDirectoryW(wide(*it), nullptr) != 0; });
    if (o.Ok) continue;
    if (!o.Late && o.Err == ERROR_ALREADY_EXISTS) {
      // Another task may have made it in the meantime.
      auto info = statWide(*it, path);
      if (info.ok() && info->IsDir) continue;
    }
    return windowsError("mkdir", path, o);
  }
  return okStatus();
}

Status removeFile(const std::string& path) {
  std::u16string w = systemPath(path);
  if (Outcome o = bounded([&] { return DeleteFileW(wide(w)) != 0; }); !o.Ok) return windowsError("remove", path, o);
  return okStatus();
}

Status writeNewFile(const std::string& path, std::string_view data) {
  // CREATE_NEW: an existing file, whatever it holds, is never touched.
  auto f = openWith(path, "create", GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!f.ok()) return f.error();
  Status w = writeAll(*f, data.data(), data.size());
  Status c = f->close();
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

// CancelSynchronousIo reaches a close only if the driver below lets the
// close's requests be cancelled, which Windows does not promise: a close on
// a share that stopped answering may outlast the bound until the redirector
// gives up, and the watchdog then names the task waiting in it.
Status File::close() {
  if (h_ == -1) return okStatus();
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = -1;
  if (Outcome o = bounded([&] { return CloseHandle(h) != 0; }); !o.Ok) return windowsError("close", "file", o);
  return okStatus();
}

Result<File> openForRead(const std::string& path) {
  // Delete sharing lets the unpacker remove a .gz it still has open.
  return openWith(path, "open", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<File> createOrTruncate(const std::string& path) {
  return openWith(path, "create", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL);
}

Result<File> openForOverwrite(const std::string& path) {
  std::u16string w = systemPath(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  bool existed = false;
  Outcome o = bounded([&] {
    h = CreateFileW(wide(w), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    existed = h != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS;
    return h != INVALID_HANDLE_VALUE;
  });
  if (!o.Ok) return windowsError("create", path, o);
  File f(reinterpret_cast<intptr_t>(h));
  if (existed) {
    // CREATE_ALWAYS refuses a hidden or system file unless asked to keep
    // those attributes; so does this.
    BY_HANDLE_FILE_INFORMATION fi{};
    if (Outcome i = bounded([&] { return GetFileInformationByHandle(h, &fi) != 0; }); !i.Ok)
      return windowsError("create", path, i);
    if (fi.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
      return windowsError("create", path, ERROR_ACCESS_DENIED);
  }
  return f;
}

Status truncateFile(File& f) {
  HANDLE h = reinterpret_cast<HANDLE>(f.handle());
  LARGE_INTEGER zero{};
  if (Outcome o = bounded([&] { return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(h) != 0; });
      !o.Ok)
    return windowsError("truncate", "file", o);
  return okStatus();
}

Result<FileIdentity> fileIdentity(const File& f) {
  return identityOfHandle(reinterpret_cast<HANDLE>(f.handle()), "file");
}

Result<std::optional<FileIdentity>> pathIdentity(const std::string& path) {
  if (path.empty()) return std::optional<FileIdentity>();
  std::u16string w = systemPath(path);
  Handle h;
  Outcome o = bounded([&] {
    h.H = CreateFileW(wide(w), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return h.H != INVALID_HANDLE_VALUE;
  });
  if (!o.Ok) {
    if (!o.Late && isNotFoundError(o.Err)) return std::optional<FileIdentity>();
    return windowsError("identify", path, o);
  }
  auto id = identityOfHandle(h.H, path);
  if (!id.ok()) return id.error();
  return std::optional<FileIdentity>(*id);
}

Result<std::optional<std::string>> storedName(const std::string& path) {
  std::u16string w = systemPath(path);
  WIN32_FIND_DATAW d{};
  HANDLE find = INVALID_HANDLE_VALUE;
  Outcome o = bounded([&] {
    find = FindFirstFileW(wide(w), &d);
    return find != INVALID_HANDLE_VALUE;
  });
  if (!o.Ok) {
    if (!o.Late && isNotFoundError(o.Err)) return std::optional<std::string>();
    return windowsError("find", path, o);
  }
  FindClose(find);
  return std::optional<std::string>(utf16ToUtf8(reinterpret_cast<const char16_t*>(d.cFileName)));
}

std::vector<std::string> programImagePaths() {
  std::u16string exe(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(exe.data()), static_cast<DWORD>(exe.size()));
    if (n == 0) return {};
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  std::vector<std::string> out{utf16ToUtf8(exe)};
  size_t cut = exe.find_last_of(u"\\/");
  std::u16string dir = cut == std::u16string::npos ? std::u16string() : exe.substr(0, cut + 1);
  WIN32_FIND_DATAW d{};
  HANDLE find = INVALID_HANDLE_VALUE;
  std::u16string pattern = dir + u"*.dll";
  if (!bounded([&] {
        find = FindFirstFileW(wide(pattern), &d);
        return find != INVALID_HANDLE_VALUE;
      }).Ok)
    return out;
  do {
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    out.push_back(utf16ToUtf8(dir + reinterpret_cast<const char16_t*>(d.cFileName)));
  } while (out.size() <= kMaxProgramLibraries && bounded([&] { return FindNextFileW(find, &d) != 0; }).Ok);
  FindClose(find);
  return out;
}

Result<size_t> readSome(File& f, char* buf, size_t cap) {
  DWORD chunk = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
  DWORD got = 0;
  HANDLE h = reinterpret_cast<HANDLE>(f.handle());
  Outcome o = bounded([&] { return ReadFile(h, buf, chunk, &got, nullptr) != 0; });
  if (!o.Ok) {
    if (!o.Late && (o.Err == ERROR_HANDLE_EOF || o.Err == ERROR_BROKEN_PIPE)) return size_t{0};
    return windowsError("read", "file", o);
  }
  return static_cast<size_t>(got);
}

Status writeAll(File& f, const char* data, size_t len) {
  HANDLE h = reinterpret_cast<HANDLE>(f.handle());
  while (len > 0) {
    DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD done = 0;
    if (Outcome o = bounded([&] { return WriteFile(h, data, chunk, &done, nullptr) != 0; }); !o.Ok)
      return windowsError("write", "file", o);
    data += done;
    len -= done;
  }
  return okStatus();
}

std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p;
  {
    CallBound bound;
    p = std::filesystem::weakly_canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  }
  if (ec) return path;
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
