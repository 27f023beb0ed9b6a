// One run of one task: connect, log in, open the SFTP session, mirror,
// close. Prints the run's start and completion lines, or its error line.
#pragma once

#include "config/task.h"

// Always returns; a failure is reported on the console and never ends the
// worker. Runs on the task's worker thread.
void runTask(Task t);
