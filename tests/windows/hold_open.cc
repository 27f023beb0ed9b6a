// Test helper for the Windows end-to-end tests: holds a file open the way
// another program might, until its standard input closes.
//   hold_open.exe PATH read|readwrite|none
// "read" shares reading only, "readwrite" reading and writing but not
// deleting, "none" shares nothing. Prints "held" once the file is open;
// exits 1 if it cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstring>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  DWORD share = wcscmp(argv[2], L"read") == 0        ? FILE_SHARE_READ
                : wcscmp(argv[2], L"readwrite") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                                     : 0;
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[64];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  CloseHandle(h);
  return 0;
}
