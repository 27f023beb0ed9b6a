#include "schedule/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kMin = 60'000'000'000;

ActivityMark mark(std::string label, bool busy, int64_t since) { return ActivityMark{std::move(label), busy, since}; }

}  // namespace

TEST(StallLine, Text) { EXPECT_EQ(stallLine("夜间备份"), "[Error] 任务无响应: 夜间备份\n"); }

// One watchdog followed through a sequence of looks, the clock driven by
// hand: each step gives the marks as the workers left them and the lines
// that look must print.
TEST(CheckStalls, Sequence) {
  struct Step {
    std::vector<ActivityMark> marks;
    int64_t now;
    std::vector<std::string> want;
  } steps[] = {
      // "a" is in a run, "b" sleeps a long interval, "c" is in a run and
      // keeps marking.
      {{mark("a", true, 0), mark("b", false, 0), mark("c", true, 0)}, 0, {}},
      {{mark("a", true, 0), mark("b", false, 0), mark("c", true, 9 * kMin)}, 10 * kMin, {}},
      // The limit itself is still patience; past it "a" is reported once.
      {{mark("a", true, 0), mark("b", false, 0), mark("c", true, 19 * kMin)}, 10 * kMin + 1,
       {"[Error] 任务无响应: a\n"}},
      {{mark("a", true, 0), mark("b", false, 0), mark("c", true, 19 * kMin)}, 20 * kMin, {}},
      {{mark("a", true, 0), mark("b", false, 0), mark("c", true, 59 * kMin)}, 60 * kMin, {}},
      // "a" comes back to life, then stalls again: a new report.
      {{mark("a", true, 61 * kMin), mark("b", false, 0), mark("c", true, 61 * kMin)}, 61 * kMin, {}},
      {{mark("a", true, 61 * kMin), mark("b", false, 0), mark("c", true, 70 * kMin)}, 72 * kMin,
       {"[Error] 任务无响应: a\n"}},
      // "c" stalls too; "a" ends its run and goes idle for good.
      {{mark("a", false, 80 * kMin), mark("b", false, 0), mark("c", true, 70 * kMin)}, 81 * kMin,
       {"[Error] 任务无响应: c\n"}},
      // A worker registered later is watched too.
      {{mark("a", false, 80 * kMin), mark("b", false, 0), mark("c", true, 70 * kMin), mark("d", true, 80 * kMin)},
       91 * kMin,
       {"[Error] 任务无响应: d\n"}},
  };
  std::vector<StallWatch> watches;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(checkStalls(s.marks, watches, s.now), s.want) << "step " << i;
    ++i;
  }
}

TEST(CheckStalls, StuckFromTheFirstLook) {
  // The watchdog may first look when a worker has long been stuck.
  std::vector<StallWatch> watches;
  std::vector<ActivityMark> marks = {mark("x", true, 5), mark("y", true, 5)};
  EXPECT_EQ(checkStalls(marks, watches, 5 + 11 * kMin),
            (std::vector<std::string>{"[Error] 任务无响应: x\n", "[Error] 任务无响应: y\n"}));
  EXPECT_TRUE(checkStalls(marks, watches, 5 + 30 * kMin).empty());
}
