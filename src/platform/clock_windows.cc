// Time of day from the system's time-zone setting, and sleeping on the
// monotonic clock (Sleep itself takes at most about 49 days at a time), and
// the thread's CPU time.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "platform/clock.h"

std::string timeOfDay() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t.wHour), static_cast<unsigned>(t.wMinute),
                static_cast<unsigned>(t.wSecond));
  return buf;
}

void sleepNanos(int64_t nanos) {
  if (nanos <= 0) return;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // Clamped so the deadline cannot overflow the clock's range.
  auto span = std::chrono::nanoseconds(nanos > INT64_MAX / 2 ? INT64_MAX / 2 : nanos);
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(span);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Sleep rounds down to the timer tick; finish a sub-millisecond rest.
      if (Clock::now() >= deadline) return;
      left = 1;
    }
    Sleep(left > 86400000 ? 86400000 : static_cast<DWORD>(left));
  }
}

int64_t threadCpuNanos() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) { return (int64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}
