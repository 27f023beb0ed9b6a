#include <errno.h>
#include <time.h>

#include <cstdio>

#include "platform/clock.h"

std::string timeOfDay() {
  time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return "00:00:00";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void sleepNanos(int64_t nanos) {
  if (nanos <= 0) return;
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Absolute deadline so interrupted sleeps resume without drift; the sum is
  // clamped where it would overflow time_t.
  int64_t sec = nanos / 1000000000;
  int64_t ns = nanos % 1000000000 + now.tv_nsec;
  struct timespec until {};
  constexpr int64_t kMaxSec = INT64_MAX / 2;
  until.tv_sec = sec > kMaxSec - now.tv_sec ? kMaxSec : now.tv_sec + sec + ns / 1000000000;
  until.tv_nsec = ns % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

int64_t threadCpuNanos() {
  struct timespec t {};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
