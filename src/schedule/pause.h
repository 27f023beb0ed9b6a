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

// Nanoseconds to sleep after a run that ended as `end`, for a task whose
// interval is `interval` (zero or negative: none).
int64_t pauseAfterRun(int64_t interval, RunEnd end);
