// A log beside standard output, in the form the system's own tools read:
// on Linux the journal, when systemd made standard output a journal stream
// (journal_posix.cc); on Windows the Application event log, for error
// lines, when no one sees a console (event_log_windows.cc). Only the
// console writer calls these, so a stalled log holds up the writer alone,
// under the same bound as a stalled output.
#pragma once

#include "platform/output_queue.h"

// Decides once, at start-up, whether such a log is there to write to.
void logSinkInit();

// Hands it one message the writer took. True when standard output is not
// to get the message as well (the journal took it, or it is a status print
// the journal does without).
bool logSinkTake(const OutputEntry& e);
