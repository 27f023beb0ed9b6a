// Start-up: the descriptor limit, the console writer, banner, task file,
// status line, the metrics writer (when asked for), one worker per task;
// then the entry thread waits for ever.
// The program has no normal end.
#include <string>
#include <thread>
#include <vector>

#include "config/task_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "schedule/metrics.h"
#include "schedule/worker.h"

namespace {

template <class F>
void startThread(F f) {
  // Thread creation can fail for a moment when the system is short of
  // resources; keep trying rather than lose the task.
  for (;;) {
    try {
      std::thread(f).detach();
      return;
    } catch (...) {
      sleepNanos(1'000'000'000);
    }
  }
}

}  // namespace

int main() {
  raiseOpenFileLimit();
  consoleInit();
  startThread([] { consoleWriterLoop(); });
  consoleWrite(std::string("pelmo v1.0.0 | SFTP 自动化下载器 | https://pelmo.example.org\n"));
  consoleWrite(std::string(50, '-') + "\n");
  ensureConfig();
  startThread([] { statusLoop(); });
  TaskFileReport report;
  std::vector<Task> tasks = parseTasks(&report);
  metricsStart(tasks, report);  // only with PELMO_METRICS_FILE set
  for (size_t i = 0; i < tasks.size(); ++i) startThread([t = tasks[i], i] { workerLoop(t, i); });
  tasks.clear();
  for (;;) sleepNanos(INT64_MAX);
}
