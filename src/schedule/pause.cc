#include "schedule/pause.h"

#include <algorithm>

int64_t pauseAfterRun(int64_t interval, RunEnd end) {
  if (end != RunEnd::Completed) return std::max(interval, kFailedRunPauseNanos);
  return interval;
}
