#include "schedule/metrics.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/unicode.h"
#include "platform/clock.h"
#include "platform/replace_file.h"

namespace {

// Runs that end close together make one write: at most one a second.
constexpr auto kMinWriteGap = std::chrono::seconds(1);

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A label value as the text format takes it: valid UTF-8 (a byte that is
// not part of a well-formed sequence shown as U+FFFD), with \, " and the
// line feed escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    if (cp == '\\')
      out += "\\\\";
    else if (cp == '"')
      out += "\\\"";
    else if (cp == '\n')
      out += "\\n";
    else
      out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string seconds(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

constexpr const char* kOutcomeNames[] = {"complete", "cut_short", "connect_failed", "sftp_failed"};

struct Family {
  std::string& out;
  void head(const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  void sample(const char* name, const std::string& labels, const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
  }
};

std::string taskLabels(const TaskMetrics& t) {
  return "task=\"" + labelValue(t.Name) + "\",host=\"" + labelValue(t.Host) + "\"";
}

}  // namespace

MetricsState initialMetrics(const std::vector<Task>& tasks, const TaskFileReport& file, double now) {
  MetricsState s;
  s.StartedAt = now;
  s.File = file;
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const Task& t : tasks) {
    TaskMetrics m;
    m.Name = t.Name;
    m.Host = t.Host;
    // Two lines with the same name and host must still be two series.
    if (int n = ++seen[{t.Name, t.Host}]; n > 1) m.Name += " #" + std::to_string(n);
    m.IntervalSeconds = t.Interval > 0 ? static_cast<double>(t.Interval) / 1e9 : 0;
    m.LastComplete = now;
    s.Tasks.push_back(std::move(m));
  }
  return s;
}

void recordRun(TaskMetrics& m, const RunReport& r) {
  ++m.Runs;
  m.LastOutcome = r.Outcome;
  m.LastStart = r.StartedAt;
  m.LastEnd = r.EndedAt;
  if (r.Outcome == RunOutcome::Complete) m.LastComplete = r.EndedAt;
  ++m.ByOutcome[static_cast<size_t>(r.Outcome)];
  WalkCounts& t = m.Totals;
  const WalkCounts& w = r.Walk;
  t.FilesFetched += w.FilesFetched;
  t.BytesFetched += w.BytesFetched;
  t.ListingsFailed += w.ListingsFailed;
  t.LocalFailed += w.LocalFailed;
  t.NamesNotStorable += w.NamesNotStorable;
  t.TwinsSkipped += w.TwinsSkipped;
}

std::string formatMetrics(const MetricsState& s) {
  std::string out;
  Family f{out};
  f.head("pelmo_start_timestamp_seconds", "gauge", "When pelmo started, Unix time.");
  f.sample("pelmo_start_timestamp_seconds", "", seconds(s.StartedAt));
  f.head("pelmo_task_file_malformed_lines", "gauge",
         "Lines of tasks.txt skipped for holding no task (not blank, not a comment, fewer than eight fields).");
  f.sample("pelmo_task_file_malformed_lines", "", std::to_string(s.File.MalformedLines));
  f.head("pelmo_task_file_unread_intervals", "gauge",
         "Tasks whose interval text was not understood, so that they run with no pause.");
  f.sample("pelmo_task_file_unread_intervals", "", std::to_string(s.File.UnreadIntervals));
  if (s.Tasks.empty()) return out;

  auto each = [&](const char* name, const char* type, const char* help, auto value) {
    f.head(name, type, help);
    for (const TaskMetrics& t : s.Tasks)
      if (auto v = value(t)) f.sample(name, taskLabels(t), *v);
  };
  using Maybe = std::optional<std::string>;
  each("pelmo_task_interval_seconds", "gauge", "The task's pause after each run.",
       [](const TaskMetrics& t) -> Maybe { return seconds(t.IntervalSeconds); });
  each("pelmo_last_run_start_timestamp_seconds", "gauge", "When the task's last finished run started, Unix time.",
       [](const TaskMetrics& t) -> Maybe { return t.Runs ? Maybe(seconds(t.LastStart)) : std::nullopt; });
  each("pelmo_last_run_end_timestamp_seconds", "gauge", "When the task's last finished run ended, Unix time.",
       [](const TaskMetrics& t) -> Maybe { return t.Runs ? Maybe(seconds(t.LastEnd)) : std::nullopt; });
  each("pelmo_last_complete_run_timestamp_seconds", "gauge",
       "When the task's last complete run ended (until its first, when pelmo started), Unix time.",
       [](const TaskMetrics& t) -> Maybe { return seconds(t.LastComplete); });

  f.head("pelmo_last_run_outcome", "gauge", "1 for how the task's last finished run ended, 0 for the others.");
  for (const TaskMetrics& t : s.Tasks) {
    if (!t.LastOutcome) continue;
    for (size_t i = 0; i < 4; ++i)
      f.sample("pelmo_last_run_outcome", taskLabels(t) + ",outcome=\"" + kOutcomeNames[i] + "\"",
               static_cast<size_t>(*t.LastOutcome) == i ? "1" : "0");
  }
  f.head("pelmo_runs_total", "counter", "Runs of the task since start, by how they ended.");
  for (const TaskMetrics& t : s.Tasks)
    for (size_t i = 0; i < 4; ++i)
      f.sample("pelmo_runs_total", taskLabels(t) + ",outcome=\"" + kOutcomeNames[i] + "\"",
               std::to_string(t.ByOutcome[i]));

  each("pelmo_files_fetched_total", "counter", "Files the task fetched since start.",
       [](const TaskMetrics& t) -> Maybe { return std::to_string(t.Totals.FilesFetched); });
  each("pelmo_bytes_fetched_total", "counter", "Bytes of the files the task fetched since start, as fetched.",
       [](const TaskMetrics& t) -> Maybe { return std::to_string(t.Totals.BytesFetched); });

  f.head("pelmo_skipped_total", "counter",
         "What the task's walks passed over without a word on the console since start, by reason: folders below "
         "the top that could not be listed, local folders or files not created or written, names this system "
         "cannot store, names that differ from another only in case.");
  for (const TaskMetrics& t : s.Tasks) {
    std::pair<const char*, int64_t> reasons[] = {{"listing_failed", t.Totals.ListingsFailed},
                                                 {"local_write_failed", t.Totals.LocalFailed},
                                                 {"name_not_storable", t.Totals.NamesNotStorable},
                                                 {"case_twin", t.Totals.TwinsSkipped}};
    for (auto& [reason, n] : reasons)
      f.sample("pelmo_skipped_total", taskLabels(t) + ",reason=\"" + reason + "\"", std::to_string(n));
  }
  return out;
}

namespace {

struct Shared {
  std::mutex Mu;
  std::condition_variable Changed;
  std::string Path;
  MetricsState State;
  bool Dirty = false;
};

Shared* gShared = nullptr;  // set once before the workers start; never freed

[[noreturn]] void writerLoop(Shared& s) {
  for (;;) {
    try {
      MetricsState copy;
      {
        std::unique_lock<std::mutex> lock(s.Mu);
        // Every recorded run wakes the writer; the limit only bounds the wait.
        if (!s.Changed.wait_for(lock, std::chrono::seconds(60), [&] { return s.Dirty; })) continue;
        s.Dirty = false;
        copy = s.State;
      }
      std::string text = formatMetrics(copy);
      // A failure (a missing folder, a full disk) leaves the last file; the
      // next run's end tries again.
      (void)replaceFile(s.Path, text);
    } catch (...) {
    }
    sleepNanos(std::chrono::nanoseconds(kMinWriteGap).count());
  }
}

}  // namespace

void metricsStart(const std::vector<Task>& tasks, const TaskFileReport& file) {
  const char* path = std::getenv("PELMO_METRICS_FILE");
  if (path == nullptr || *path == '\0') return;
  auto* s = new Shared;
  s->Path = path;
  s->State = initialMetrics(tasks, file, wallNow());
  s->Dirty = true;  // the first file, at start
  gShared = s;
  for (;;) {
    try {
      std::thread([s] { writerLoop(*s); }).detach();
      return;
    } catch (...) {
      sleepNanos(1'000'000'000);
    }
  }
}

void metricsRunEnded(size_t index, const RunReport& r) {
  Shared* s = gShared;
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->Mu);
    if (index >= s->State.Tasks.size()) return;
    recordRun(s->State.Tasks[index], r);
    s->Dirty = true;
  }
  s->Changed.notify_one();
}
