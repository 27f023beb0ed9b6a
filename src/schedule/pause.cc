#include "schedule/pause.h"

#include <algorithm>

int64_t pauseAfterRun(int64_t interval, RunEnd end) {
  if (end == RunEnd::Failed) return std::max(interval, kFailedRunPauseNanos);
  return interval;
}
