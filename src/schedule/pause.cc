/*
 * Works out a worker's pause from how its run ended and a streak count the caller keeps.
 */
#include "schedule/pause.h"

#include <algorithm>

int64_t pauseAfterRun(int64_t interval, RunEnd end, PauseState& state) {
  if (end != RunEnd::RekeyLimited) {
    state.RekeyLimitedRuns = 0;
    if (end == RunEnd::Completed) return interval;
    return std::max(interval, kFailedRunPauseNanos);
  }
  if (state.RekeyLimitedRuns < UINT32_MAX) ++state.RekeyLimitedRuns;
  int64_t backoff = kFailedRunPauseNanos;
  // The third run in a row doubles twice, to 4 s; stopping at the cap prevents overflow.
  for (uint32_t i = 1; i < state.RekeyLimitedRuns && backoff < kRekeyBackoffMaxNanos; ++i) backoff *= 2;
  return std::max(interval, std::min(backoff, kRekeyBackoffMaxNanos));
}
