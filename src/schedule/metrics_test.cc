/*
 * Checks the metrics text without a thread or a file. Each test builds a state with
 * initialMetrics, feeds it reports through recordRun where it needs runs, and looks for lines in
 * what formatMetrics returns.
 */
#include "schedule/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The interval is in nanoseconds and defaults to an hour, shown in the text as 3600.000. User and
// password are distinctive words, so that a test can prove them absent from the output.
Task task(std::string name, std::string host, int64_t interval = 3600'000'000'000) {
  Task t;
  t.Name = std::move(name);
  t.Host = std::move(host);
  t.User = "operator";
  t.Pass = "s3cret-Pass";
  t.Interval = interval;
  return t;
}

// The line feed pins the end of the value: a wanted "... 1" does not match a line ending in "...
// 10".
bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

}  // namespace

TEST(Metrics, RunsAddUpAndTheLastOneShows) {
  // The report {2, 1} must come out as two malformed lines and one unread interval.
  MetricsState s = initialMetrics({task("daily", "h:22"), task("idle", "i:22", 0)}, {2, 1}, 1000);
  RunReport fetched{RunOutcome::Complete, 1010, 1020.5, {}};
  // All six counts differ, so two fields swapped on the way would show. Recorded twice, they come
  // out doubled: 6, 8192, 2, 4, 10 and 12.
  fetched.Walk = {3, 4096, 1, 2, 5, 6};
  RunReport refused{RunOutcome::ConnectFailed, 1030, 1031, {}};
  recordRun(s.Tasks[0], fetched);
  recordRun(s.Tasks[0], fetched);
  // The failed run is recorded last: it sets the last start, end and outcome, while the last
  // complete run stays at 1020.5.
  recordRun(s.Tasks[0], refused);
  std::string text = formatMetrics(s);
  const std::string d = "task=\"daily\",host=\"h:22\"";
  for (const std::string& line : std::vector<std::string>{
           "pelmo_start_timestamp_seconds 1000.000",
           "pelmo_task_file_malformed_lines 2",
           "pelmo_task_file_unread_intervals 1",
           "pelmo_task_interval_seconds{" + d + "} 3600.000",
           "pelmo_last_run_start_timestamp_seconds{" + d + "} 1030.000",
           "pelmo_last_run_end_timestamp_seconds{" + d + "} 1031.000",
           "pelmo_last_complete_run_timestamp_seconds{" + d + "} 1020.500",
           "pelmo_last_run_outcome{" + d + ",outcome=\"connect_failed\"} 1",
           "pelmo_last_run_outcome{" + d + ",outcome=\"complete\"} 0",
           "pelmo_runs_total{" + d + ",outcome=\"complete\"} 2",
           "pelmo_runs_total{" + d + ",outcome=\"connect_failed\"} 1",
           "pelmo_runs_total{" + d + ",outcome=\"sftp_failed\"} 0",
           "pelmo_files_fetched_total{" + d + "} 6",
           "pelmo_bytes_fetched_total{" + d + "} 8192",
           "pelmo_skipped_total{" + d + ",reason=\"listing_failed\"} 2",
           "pelmo_skipped_total{" + d + ",reason=\"local_write_failed\"} 4",
           "pelmo_skipped_total{" + d + ",reason=\"name_not_storable\"} 10",
           "pelmo_skipped_total{" + d + ",reason=\"case_twin\"} 12",
           // A task that has not finished a run: no last run, and the time
           // without a complete one counted from the start.
           "pelmo_last_complete_run_timestamp_seconds{task=\"idle\",host=\"i:22\"} 1000.000",
           "pelmo_task_interval_seconds{task=\"idle\",host=\"i:22\"} 0.000",
       })
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  // These series must be absent for "idle", not zero: a zero would read as a run in 1970.
  EXPECT_EQ(text.find("pelmo_last_run_start_timestamp_seconds{task=\"idle\""), std::string::npos);
  EXPECT_EQ(text.find("pelmo_last_run_outcome{task=\"idle\""), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("operator"), std::string::npos);
}

TEST(Metrics, LabelsEscapedAndKeptApart) {
  // Quotes, backslashes and invalid UTF-8 from tasks.txt; the same name and
  // host twice is still two series.
  MetricsState s = initialMetrics(
      {task("a\"b\\c", "h:22"), task("数据\xFF", "h:22"), task("same", "h:22"), task("same", "h:22")}, {}, 0);
  std::string text = formatMetrics(s);
  EXPECT_TRUE(has(text, "pelmo_task_interval_seconds{task=\"a\\\"b\\\\c\",host=\"h:22\"} 3600.000")) << text;
  // The stray 0xFF becomes U+FFFD (bytes EF BF BD); the valid characters before it pass unchanged.
  EXPECT_TRUE(has(text, "pelmo_task_interval_seconds{task=\"数据\xEF\xBF\xBD\",host=\"h:22\"} 3600.000")) << text;
  EXPECT_TRUE(has(text, "pelmo_task_interval_seconds{task=\"same\",host=\"h:22\"} 3600.000")) << text;
  EXPECT_TRUE(has(text, "pelmo_task_interval_seconds{task=\"same #2\",host=\"h:22\"} 3600.000")) << text;
}
