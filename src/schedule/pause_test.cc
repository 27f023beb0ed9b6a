#include "schedule/pause.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(PauseAfterRun, Table) {
  constexpr int64_t kSec = 1'000'000'000;
  struct Case {
    int64_t Interval;
    RunEnd End;
    int64_t Want;
  } cases[] = {
      // A completed run keeps its interval exactly, none included.
      {0, RunEnd::Completed, 0},
      {-5 * 60 * kSec, RunEnd::Completed, -5 * 60 * kSec},
      {1, RunEnd::Completed, 1},
      {kSec / 2, RunEnd::Completed, kSec / 2},
      {12 * 3600 * kSec, RunEnd::Completed, 12 * 3600 * kSec},
      // A failed one waits at least a second.
      {0, RunEnd::Failed, kSec},
      {-5 * 60 * kSec, RunEnd::Failed, kSec},
      {INT64_MIN, RunEnd::Failed, kSec},
      {kSec / 2, RunEnd::Failed, kSec},
      {kSec - 1, RunEnd::Failed, kSec},
      {kSec, RunEnd::Failed, kSec},
      {kSec + 1, RunEnd::Failed, kSec + 1},
      {12 * 3600 * kSec, RunEnd::Failed, 12 * 3600 * kSec},
      {INT64_MAX, RunEnd::Failed, INT64_MAX},
      // So does one cut short under the walk, its completion line printed.
      {0, RunEnd::Cut, kSec},
      {-1, RunEnd::Cut, kSec},
      {kSec / 2, RunEnd::Cut, kSec},
      {kSec + 1, RunEnd::Cut, kSec + 1},
      {12 * 3600 * kSec, RunEnd::Cut, 12 * 3600 * kSec},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pauseAfterRun(c.Interval, c.End), c.Want)
        << "interval " << c.Interval << " end " << static_cast<int>(c.End);
  }
}
