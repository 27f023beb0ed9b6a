// Test helper for the Windows end-to-end tests: a program started as a
// scheduled task without a logged-on user starts it, with no console and
// standard output the NUL device or no handle at all.
//   run_detached.exe SECONDS nul|none PROGRAM
// Starts PROGRAM in our working directory, lets it run for SECONDS, ends it
// and prints "running" when it was still running then, else "exited N".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  DWORD ms = static_cast<DWORD>(_wtoi(argv[1])) * 1000;
  HANDLE out = nullptr;
  if (wcscmp(argv[2], L"nul") == 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      std::printf("NUL error %lu\n", GetLastError());
      return 1;
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring command = L"\"" + std::wstring(argv[3]) + L"\"";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("start error %lu\n", GetLastError());
    return 1;
  }
  if (WaitForSingleObject(pi.hProcess, ms) == WAIT_TIMEOUT) {
    std::printf("running\n");
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    std::printf("exited %lu\n", code);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
