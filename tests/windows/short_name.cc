// Test helper for the Windows end-to-end tests: prints the short 8.3 name
// that the file system gives each path (GetShortPathNameW), one a line, in
// UTF-8; the path itself when it has none. Exits 1 if a path is missing.
//   short_name.exe PATH...
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    wchar_t out[MAX_PATH];
    DWORD n = GetShortPathNameW(argv[i], out, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      std::printf("error %lu\n", GetLastError());
      return 1;
    }
    char utf8[4 * MAX_PATH];
    int len = WideCharToMultiByte(CP_UTF8, 0, out, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
    std::fwrite(utf8, 1, static_cast<size_t>(len), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
