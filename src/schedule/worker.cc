#include "schedule/worker.h"

#include "mirror/run.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "schedule/progress.h"
#include "schedule/status_text.h"

void workerLoop(Task t) {
  for (;;) {
    // The program throws nothing itself; this guards only against running
    // out of memory in the standard library, which must cost one run, not
    // the process.
    try {
      runTask(t);
    } catch (...) {
    }
    sleepNanos(t.Interval);
  }
}

void statusLoop() {
  for (;;) {
    try {
      std::string name = currFile();
      consoleWrite(formatStatusLine(totalDownloaded(), name));
    } catch (...) {
    }
    sleepNanos(200'000'000);
  }
}
