// Console output. Every message goes out through consoleWrite, whole, in
// one write; calls from different threads are serialised so messages never
// interleave.
#pragma once

#include <string_view>

// Writes the UTF-8 text to standard output in one piece (retrying partial
// writes and interrupted calls) and returns when it has been handed to the
// system. Failures are dropped: there is nowhere else to report them.
// Safe to call from any thread.
void consoleWrite(std::string_view text);

// Process-wide set-up for the console: a vanished reader (closed pipe or
// terminal) must not kill the process.
void consoleInit();
