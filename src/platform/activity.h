// Liveness marks of the worker threads, read by the watchdog in the status
// printer. A worker registers its thread once; every wait it comes back
// from (socket, connect, name lookup) and every file the walk examines
// marks it alive. Marks of a thread that never registered are dropped, so
// the lower layers can mark without knowing who calls them. Any thread may
// call these; each takes one short lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ActivityMark {
  std::string Label;  // the task's name
  bool Busy = false;  // inside a run; between runs a worker sleeps its interval
  int64_t Since = 0;  // monotonic nanoseconds of the last mark or state change
};

// Registers the calling thread under `label`, idle. Called once per thread.
void activityRegister(std::string label);

// The calling thread starts (true) or ends (false) a run; counts as a mark.
void activityBusy(bool busy);

// The calling thread came back from a wait or finished a step.
void activityMark();

// Every registered thread's mark, in order of registration.
std::vector<ActivityMark> activitySnapshot();

// The monotonic clock the marks are taken on, in nanoseconds.
int64_t monotonicNanos();
