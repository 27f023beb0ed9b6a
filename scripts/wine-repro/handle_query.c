/* The reduction of the wineserver crash, without any of pelmo's code: one
   query of the system's handle list (information class 16, as libgcrypt's
   Windows entropy gatherer makes at every slow poll), then idle. Started
   and killed many at a time by scripts/stress-windows.py --repro, it makes
   wine 8.0's server crash; the same program with class 16 left out does not. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winternl.h>

int main(int argc, char **argv) {
  ULONG size = 0;
  const ULONG cap = 1 << 20;
  void *buf = malloc(cap);
  int skip = argc > 1 && strcmp(argv[1], "--without-handles") == 0;
  for (int c = 0; c < 64; c++) {
    if (c == 16 ? skip : !skip) continue;  /* class 16 alone, or every other */
    if (c == 26 || c == 27 || c == 38 || c == 46 || c == 47 || c == 48 || c == 52 || c == 53) continue;
    NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)c, buf, cap - 2048, &size);
  }
  Sleep(INFINITE);
  return 0;
}
