// The metrics file: what every task did, in the Prometheus text format that
// node_exporter's and windows_exporter's textfile collectors read, at the
// path PELMO_METRICS_FILE names. Written whole to a file beside it and
// renamed over it, at start and after runs, by a thread of its own: a
// worker only records its run under a short lock, so a stalled folder
// holds up that thread alone. The file grows with the number of tasks only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/task.h"
#include "config/task_file.h"
#include "mirror/run.h"

// What the file says of one task: totals since start and its last run.
// Never the user or the password.
struct TaskMetrics {
  std::string Name, Host;      // labels; a repeated pair gets " #2" and so on
  double IntervalSeconds = 0;  // the pause after each run, 0 for none
  int64_t Runs = 0;
  std::optional<RunOutcome> LastOutcome;
  double LastStart = 0, LastEnd = 0;
  // The last complete run's end; until there is one, when pelmo started, so
  // that "how long without a complete run" reads the same for a task that
  // never had one.
  double LastComplete = 0;
  std::array<int64_t, 4> ByOutcome{};  // indexed by RunOutcome
  WalkCounts Totals;                   // over every run
};

struct MetricsState {
  double StartedAt = 0;  // wall clock, Unix seconds
  TaskFileReport File;
  std::vector<TaskMetrics> Tasks;  // in file order
};

// The state before any run, for these tasks read with that report.
MetricsState initialMetrics(const std::vector<Task>& tasks, const TaskFileReport& file, double now);

// Adds one run's report to a task's figures.
void recordRun(TaskMetrics& m, const RunReport& r);

// The file's text.
std::string formatMetrics(const MetricsState& s);

// Process-wide: when PELMO_METRICS_FILE is set (and not empty), keeps the
// state for these tasks and starts the writer thread, which writes the file
// at once; otherwise nothing, and metricsRunEnded costs nothing.
void metricsStart(const std::vector<Task>& tasks, const TaskFileReport& file);

// Records the run of task `index` (its place in file order) and wakes the
// writer. Takes one short lock; never waits for the file.
void metricsRunEnded(size_t index, const RunReport& r);
