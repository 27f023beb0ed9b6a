// The pause of a worker between two runs of its task.
#pragma once

#include <chrono>
#include <cstdint>

#include "mirror/run.h"

// After a failed run at least this long, whatever the interval: a server
// that refuses at once must not be asked again thousands of times a second.
// So too after a run cut short (RunEnd::Cut): a server that drops the
// session, or makes us end it, under the walk, or refuses the top folder.
inline constexpr int64_t kFailedRunPauseNanos = std::chrono::nanoseconds(std::chrono::seconds(1)).count();

// Runs ended for re-keys (RunEnd::RekeyLimited) in a row wait twice as long
// each time, from kFailedRunPauseNanos up to this: each new connection costs
// us a key exchange of our own (some 33 ms with group18) that such a server
// makes us pay for nothing.
inline constexpr int64_t kRekeyBackoffMaxNanos = std::chrono::nanoseconds(std::chrono::seconds(64)).count();

// What a worker's pause depends on besides the run that just ended.
struct PauseState {
  uint32_t RekeyLimitedRuns = 0;  // in a row, the last one included
};

// Nanoseconds to sleep after a run that ended as `end`, for a task whose
// interval is `interval` (zero or negative: none). Updates `state`.
int64_t pauseAfterRun(int64_t interval, RunEnd end, PauseState& state);
