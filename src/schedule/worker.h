// The endless loops of the program's threads.
#pragma once

#include <cstddef>

#include "config/task.h"

// Runs the task, sleeps its interval (at least a second after a failed or
// cut run, pause.h), and again, for ever. `index`: the task's place in file
// order, under which its runs are recorded for the metrics file.
[[noreturn]] void workerLoop(Task t, size_t index);

// Prints the live status line every 200 ms, for ever, and after it an error
// line for each worker the watchdog finds stuck (watchdog.h).
[[noreturn]] void statusLoop();
