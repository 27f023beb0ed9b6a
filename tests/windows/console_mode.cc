// Test helper for the Windows end-to-end tests: what a program does to the
// input mode of the console it shares with us.
//   console_mode.exe REPORT PROGRAM
// Turns QuickEdit on for standard input, starts PROGRAM in the same console
// and working directory, and writes to the file REPORT the mode in hex
// before the start, 3 s after it, and after ending PROGRAM, one per line
// ("error N" when the console gives no mode).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string mode(HANDLE in) {
  DWORD m = 0;
  char buf[32];
  if (!GetConsoleMode(in, &m)) {
    std::snprintf(buf, sizeof buf, "error %lu", GetLastError());
  } else {
    std::snprintf(buf, sizeof buf, "%lx", m);
  }
  return buf;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD m = 0;
  if (GetConsoleMode(in, &m)) SetConsoleMode(in, m | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE);
  std::string report = mode(in) + "\n";
  std::wstring command = L"\"" + std::wstring(argv[2]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    report += "start error " + std::to_string(GetLastError()) + "\n";
  } else {
    WaitForSingleObject(pi.hProcess, 3000);
    report += mode(in) + "\n";
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    report += mode(in) + "\n";
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  FILE* f = _wfopen(argv[1], L"wb");
  if (f == nullptr) return 1;
  std::fputs(report.c_str(), f);
  std::fclose(f);
  return 0;
}
