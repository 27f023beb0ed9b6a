#include "schedule/worker.h"

#include <string>
#include <vector>

#include "mirror/run.h"
#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "schedule/metrics.h"
#include "schedule/pause.h"
#include "schedule/progress.h"
#include "schedule/status_text.h"
#include "schedule/watchdog.h"

void workerLoop(Task t, size_t index) {
  activityRegister(t.Name);
  consoleThreadTask(t.Name, t.Host);  // for the logs beside the console
  // The task's, not a connection's: a server gains nothing by having us
  // connect again.
  ssh::RekeyAllowance rekeys = ssh::startAllowance(std::chrono::steady_clock::now());
  // Likewise what its walks learnt of the server's handles and cuts.
  AheadHistory ahead;
  PauseState pause;
  for (;;) {
    activityBusy(true);
    RunEnd end = RunEnd::Failed;
    RunReport report;
    // The program throws nothing itself; this guards only against running
    // out of memory in the standard library, which must cost one run, not
    // the process.
    try {
      end = runTask(t, rekeys, ahead, &report);
      metricsRunEnded(index, report);
    } catch (...) {
    }
    activityBusy(false);
    sleepNanos(pauseAfterRun(t.Interval, end, pause));
  }
}

void statusLoop() {
  std::vector<StallWatch> watches;
  for (;;) {
    try {
      std::string name = currFile();
      consoleStatus(formatStatusLine(totalDownloaded(), name));
      // Like the other error lines, these continue the status line.
      for (const std::string& line : checkStalls(activitySnapshot(), watches, monotonicNanos())) consoleWrite(line);
    } catch (...) {
    }
    sleepNanos(200'000'000);
  }
}
