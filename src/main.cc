// Start-up: the descriptor limit, the console writer, banner, task file,
// status line, the metrics writer (when asked for), one worker per task;
// then the entry thread waits for ever.
// The program has no normal end, except for `--help` and `--version` given
// alone, which answer and exit before anything else is touched.
#include <cstdio>
#include <cstring>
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

constexpr const char* kVersion = "1.0.0";

constexpr const char* kUsage =
    "Usage: pelmo\n"
    "Keeps local folders in step with folders on SFTP servers, as the tasks in\n"
    "tasks.txt in the current folder say, checking each server's host key\n"
    "against known_hosts there; runs until it is ended. A missing tasks.txt is\n"
    "written with an example task. Other arguments are ignored.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Manual: man pelmo (Linux), README.txt (Windows).\n";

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

// An administrator's first two commands get their answer instead of a
// mirror started in whatever folder they stand in.
int answered(const char* arg) {
  std::string text;
  if (std::strcmp(arg, "--help") == 0) {
    text = kUsage;
  } else if (std::strcmp(arg, "--version") == 0) {
    text = std::string("pelmo ") + kVersion + "\n";
  } else {
    return -1;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  ok = std::fflush(stdout) == 0 && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    if (int code = answered(argv[1]); code >= 0) return code;
  }
  raiseOpenFileLimit();
  consoleInit();
  startThread([] { consoleWriterLoop(); });
  consoleWrite(std::string("pelmo v") + kVersion + " | SFTP 自动化下载器 | https://pelmo.example.org\n");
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
