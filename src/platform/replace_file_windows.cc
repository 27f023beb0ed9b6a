// On Windows the rename over the old file is MoveFileExW's: it fails while
// a reader holds the old file open without delete sharing, and the next
// write tries again.
#include <windows.h>

#include "platform/replace_file.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

namespace {

std::wstring wide(const std::string& s) {
  std::u16string w = utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

Error failure(const char* what, const std::string& path, DWORD code) {
  return Error{std::string(what) + " " + path + ": " + systemErrorText(code)};
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  std::wstring wtmp = wide(tmp), wpath = wide(path);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("create", tmp, GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) {
      DWORD code = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return failure("write", tmp, code);
    }
    p += done;
    left -= done;
  }
  if (!CloseHandle(h)) {
    DWORD code = GetLastError();
    DeleteFileW(wtmp.c_str());
    return failure("close", tmp, code);
  }
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD code = GetLastError();
    DeleteFileW(wtmp.c_str());
    return failure("rename", tmp, code);
  }
  return okStatus();
}
