// The watchdog of the workers: a worker that has been inside one run for
// far longer than any of its waits may take, with no sign of life, is
// stuck (a wait the system never ends), and the console must say so
// rather than look alive. Pure logic over the marks of platform/activity.h;
// the status printer calls it on every print.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/activity.h"

// Five times the longest single wait of a run (a local file call,
// limits.h): nothing healthy goes this long without a mark.
inline constexpr int64_t kStallNanos = std::chrono::nanoseconds(std::chrono::minutes(10)).count();

// What the watchdog remembers of one worker between looks.
struct StallWatch {
  int64_t Since = -1;  // the mark it last saw
  bool Reported = false;
};

// The error line for a stuck task.
std::string stallLine(std::string_view task);

// Looks at `marks` (in registration order) at monotonic time `now` and
// returns the error lines of workers that are busy and unmarked for more
// than `limit`: once per stall; a worker that marks again, or ends its run,
// is reported again only when it stalls anew. `watches` carries the state
// from one look to the next and grows with the marks.
std::vector<std::string> checkStalls(const std::vector<ActivityMark>& marks, std::vector<StallWatch>& watches,
                                     int64_t now, int64_t limit = kStallNanos);
