/*
 * Pins down pauseAfterRun with two tables and one very long streak. The first table gives each
 * case a fresh state, so it shows what an ending and an interval yield alone. The second carries
 * one state through a list of endings, so it shows how a streak grows and what resets it. Nothing
 * here sleeps; the pauses are only compared.
 */
#include "schedule/pause.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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
    // No row here ends as RekeyLimited, so the streak stays at zero and the rows are independent
    // of their order.
    PauseState fresh;
    EXPECT_EQ(pauseAfterRun(c.Interval, c.End, fresh), c.Want)
        << "interval " << c.Interval << " end " << static_cast<int>(c.End);
  }
}

TEST(PauseAfterRun, RekeyLimitedRunsBackOff) {
  constexpr int64_t kSec = 1'000'000'000;
  using E = RunEnd;
  struct Case {
    const char* Name;
    int64_t Interval;
    std::vector<RunEnd> Ends;
    std::vector<int64_t> Want;  // the pause after each
  } cases[] = {
      {"doubling from a second, to 64 s", 0,
       {E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::RekeyLimited,
        E::RekeyLimited, E::RekeyLimited, E::RekeyLimited},
       {kSec, 2 * kSec, 4 * kSec, 8 * kSec, 16 * kSec, 32 * kSec, 64 * kSec, 64 * kSec, 64 * kSec}},
      {"a completed run starts over", 0,
       {E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::Completed, E::Completed, E::RekeyLimited},
       {kSec, 2 * kSec, 4 * kSec, 0, 0, kSec}},
      {"so do a failed one and one cut short for another cause", 0,
       {E::RekeyLimited, E::RekeyLimited, E::Failed, E::RekeyLimited, E::RekeyLimited, E::Cut, E::RekeyLimited},
       {kSec, 2 * kSec, kSec, kSec, 2 * kSec, kSec, kSec}},
      {"a lost session stays at a second", 0, {E::Cut, E::Cut, E::Cut, E::Failed, E::Failed}, {kSec, kSec, kSec, kSec, kSec}},
      {"a longer interval holds until the back-off passes it", 5 * kSec,
       {E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::RekeyLimited, E::Completed},
       {5 * kSec, 5 * kSec, 5 * kSec, 8 * kSec, 16 * kSec, 5 * kSec}},
      {"an hour's interval is never shortened", 3600 * kSec, {E::RekeyLimited, E::RekeyLimited, E::RekeyLimited},
       {3600 * kSec, 3600 * kSec, 3600 * kSec}},
      {"a negative interval counts as none", -kSec, {E::RekeyLimited, E::RekeyLimited}, {kSec, 2 * kSec}},
  };
  for (const Case& c : cases) {
    // ASSERT, not EXPECT: the loop indexes Want by the positions of Ends, so a shorter Want would
    // be read past its end.
    ASSERT_EQ(c.Ends.size(), c.Want.size()) << c.Name;
    // One state for the whole sequence. With a 5 s interval, back-offs of 1, 2, 4, 8 and 16 s give
    // pauses of 5, 5, 5, 8 and 16 s.
    PauseState state;
    for (size_t i = 0; i < c.Ends.size(); ++i)
      EXPECT_EQ(pauseAfterRun(c.Interval, c.Ends[i], state), c.Want[i]) << c.Name << ", run " << i;
  }
  // However long a server keeps it up, the pause stays at the cap.
  PauseState state;
  int64_t last = 0;
  // The cap is reached on the seventh run. Doubling without a stop would overflow int64_t at the
  // 34th doubling, well within this loop.
  for (int i = 0; i < 100000; ++i) last = pauseAfterRun(0, RunEnd::RekeyLimited, state);
  EXPECT_EQ(last, 64 * kSec);
  // Set by hand, as counting this far would take over four billion calls. The count must stick
  // here: wrapping to 0 would drop the pause back to a second.
  state.RekeyLimitedRuns = UINT32_MAX;
  EXPECT_EQ(pauseAfterRun(0, RunEnd::RekeyLimited, state), 64 * kSec);
  EXPECT_EQ(state.RekeyLimitedRuns, UINT32_MAX);
}
