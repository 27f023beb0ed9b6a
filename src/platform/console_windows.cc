// Standard output on Windows. A console gets UTF-16 through WriteConsoleW,
// so the Chinese messages show whatever the console's code page; a file or
// pipe gets the UTF-8 bytes unchanged through WriteFile (no CRT text mode,
// so no CR LF and no code page conversion). Only the writer thread writes,
// so the bytes of a character cut at the end of a write need no lock.
#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/utf16.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

namespace {

struct ConsoleState {
  HANDLE Out = INVALID_HANDLE_VALUE;
  bool IsConsole = false;
  Utf8Carry Carry;
};

ConsoleState& state() {
  static ConsoleState* s = [] {
    auto* st = new ConsoleState;  // never freed: the writer writes until the process ends
    st->Out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    st->IsConsole = st->Out != nullptr && st->Out != INVALID_HANDLE_VALUE && GetConsoleMode(st->Out, &mode);
    return st;
  }();
  return *s;
}

// With QuickEdit on, a click or a selection in the window stops every
// write to the console until it ends. Off, a selection needs Edit > Mark.
void quickEditOff() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;  // no console
  (void)SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
}

void writeConsole(ConsoleState& s, std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  appendUtf16(text, &s.Carry, wide);
  const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
  size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteConsoleW(s.Out, p, chunk, &done, nullptr) || done == 0) return;  // console gone
    p += done;
    left -= done;
  }
}

void writeBytes(ConsoleState& s, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(s.Out, p, chunk, &done, nullptr)) return;  // closed or broken output
    p += done;
    left -= done;
  }
}

}  // namespace

void consoleDeviceInit() {
  // Decide once, before the writer starts, what standard output is.
  (void)state();
  quickEditOff();
}

void consoleDeviceWrite(std::string_view text) {
  ConsoleState& s = state();
  if (s.IsConsole) {
    writeConsole(s, text);
  } else {
    writeBytes(s, text);
  }
}
