// Console output. Every message is handed to one queue without waiting for
// the output device (platform/output_queue.h), and one writer thread writes
// them whole, one write each, in the order they were made. A stalled
// output (a paused terminal, a pipe nobody reads, a console window with a
// selection held) thus holds up the writer alone, never a task.
#pragma once

#include <string_view>

#include "platform/output_queue.h"

// Process-wide set-up before any message (consoleDeviceInit), after which
// messages wait for the writer thread (consoleWriterLoop), to be started
// next. Without it (the unit tests) the thread that makes a message writes
// it, under a lock.
void consoleInit();

// Queues a run or error line (UTF-8, whole) and wakes the writer. Takes one
// short lock and never waits for the output. Safe to call from any thread.
void consoleWrite(std::string_view text);

// Names the task the calling thread works for (a worker, once): its lines
// made with a kind carry it.
void consoleThreadTask(std::string_view name, std::string_view host);

// consoleWrite for a line whose kind, and the calling thread's task, a log
// beside the console records (platform/log_sink.h); the console gets the
// same bytes.
void consoleWrite(std::string_view text, LineKind kind);

// Queues a status print; one still unwritten is replaced by it.
void consoleStatus(std::string_view text);

// Queues the line the process says just before it ends, and waits until the
// writer has written everything before it and it, at most two seconds.
void consoleLastWords(std::string_view text);

// The writer thread's loop: takes each message as soon as it is queued and
// writes it. Started once at start-up; never returns.
[[noreturn]] void consoleWriterLoop();

// The device's set-up: a vanished reader (closed pipe or terminal) must not
// kill the process; on Windows a click in the console window must not
// freeze its output.
void consoleDeviceInit();

// Writes one message to standard output, retrying partial writes, and
// returns when the system has taken it or the output is gone (failures are
// dropped: there is nowhere else to report them). May block for as long as
// the output does. Called by one thread at a time.
void consoleDeviceWrite(std::string_view text);
