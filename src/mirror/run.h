// One run of one task: connect, log in, open the SFTP session, mirror,
// close. Prints the run's start and completion lines, or its error line.
#pragma once

#include "config/task.h"

// How a run ended, as the worker needs to know it.
enum class RunEnd {
  Completed,  // the mirror walk ran (whatever it found inside)
  Failed,     // an error line: no connection, no login or no SFTP session
};

// Always returns; a failure is reported on the console and never ends the
// worker. Failed when it printed an error line, else Completed. Runs on the
// task's worker thread.
RunEnd runTask(Task t);
