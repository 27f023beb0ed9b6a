// The Application event log as the log beside standard output: when no one
// sees a console (a scheduled task run whether or not anyone is logged on,
// or an output redirected away from one), every error line is also
// reported there under the source "pelmo", with its task and host as the
// event's first strings. Standard output gets every message as before; with
// a console in a visible window station nothing changes.
#include <windows.h>

#include <string>

#include "event_log_messages.h"
#include "platform/journal_entry.h"
#include "platform/log_sink.h"
#include "platform/utf16.h"

namespace {

struct EventLog {
  HANDLE Source = nullptr;
};

EventLog& eventLog() {
  static EventLog e;
  return e;
}

// A console someone can see: standard output is a console, in a window
// station that is shown on a screen (a scheduled task run with no one
// logged on gets a hidden one).
bool consoleSeen() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed))
    return true;  // cannot tell: leave things as they were
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

std::wstring wide(std::string_view s) {
  std::u16string w = utf8ToUtf16(s);
  return std::wstring(w.begin(), w.end());
}

}  // namespace

void logSinkInit() {
  if (consoleSeen()) return;
  // Works whether or not the source is registered; unregistered, Event
  // Viewer shows the strings without the message text.
  eventLog().Source = RegisterEventSourceW(nullptr, L"pelmo");
}

bool logSinkTake(const OutputEntry& e) {
  HANDLE source = eventLog().Source;
  if (source == nullptr || e.Status || e.Tags.Kind != LineKind::Error) return false;
  std::wstring message = wide(journalMessage(e.Text));
  if (!e.Tags.Task) {
    const wchar_t* strings[] = {message.c_str()};
    (void)ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, PELMO_MSG_ERROR, nullptr, 1, 0, strings, nullptr);
  } else {
    std::wstring task = wide(e.Tags.Task->Name), host = wide(e.Tags.Task->Host);
    const wchar_t* strings[] = {task.c_str(), host.c_str(), message.c_str()};
    (void)ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, PELMO_MSG_TASK_ERROR, nullptr, 3, 0, strings, nullptr);
  }
  return false;  // standard output gets it as ever
}
