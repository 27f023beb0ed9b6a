#include "platform/activity.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace {

// The registry is process-wide: find this test's slots by their labels.
const ActivityMark* find(const std::vector<ActivityMark>& marks, const std::string& label) {
  for (const ActivityMark& m : marks)
    if (m.Label == label) return &m;
  return nullptr;
}

}  // namespace

// Threads stay alive until the snapshot is taken: an ended thread's id may
// be handed to the next one, and workers never end.
TEST(Activity, EachThreadMarksOnlyItsOwnSlot) {
  int64_t before = monotonicNanos();
  std::latch marked(3), looked(1);
  std::thread stranger([&] {
    activityMark();  // never registered: dropped
    activityBusy(true);
    marked.count_down();
    looked.wait();
  });
  std::thread idle([&] {
    activityRegister("activity-test-idle");
    marked.count_down();
    looked.wait();
  });
  std::thread busy([&] {
    activityRegister("activity-test-busy");
    activityBusy(true);
    marked.count_down();
    looked.wait();
  });
  marked.wait();
  auto first = activitySnapshot();
  const ActivityMark* i = find(first, "activity-test-idle");
  const ActivityMark* b = find(first, "activity-test-busy");
  ASSERT_NE(i, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(i->Busy);
  EXPECT_TRUE(b->Busy);
  EXPECT_GE(i->Since, before);
  EXPECT_GE(b->Since, before);
  EXPECT_LE(b->Since, monotonicNanos());
  for (const ActivityMark& m : first) EXPECT_NE(m.Label, "") << "a slot for the unregistered thread";
  looked.count_down();
  stranger.join();
  idle.join();
  busy.join();
}

TEST(Activity, MarkAndRunEndMoveTheMark) {
  std::latch ready(1), step(1), done(1), end(1);
  std::thread worker([&] {
    activityRegister("activity-test-worker");
    activityBusy(true);
    ready.count_down();
    step.wait();
    activityMark();
    done.count_down();
    end.wait();
    activityBusy(false);
  });
  ready.wait();
  int64_t since = find(activitySnapshot(), "activity-test-worker")->Since;
  while (monotonicNanos() <= since) std::this_thread::yield();
  step.count_down();
  done.wait();
  auto marked = activitySnapshot();
  EXPECT_TRUE(find(marked, "activity-test-worker")->Busy);
  int64_t markedAt = find(marked, "activity-test-worker")->Since;
  EXPECT_GT(markedAt, since);
  while (monotonicNanos() <= markedAt) std::this_thread::yield();
  end.count_down();
  worker.join();
  // The run's end is a mark of its own (the worker's id is not reused yet:
  // nothing started a thread since).
  auto ended = activitySnapshot();
  EXPECT_FALSE(find(ended, "activity-test-worker")->Busy);
  EXPECT_GT(find(ended, "activity-test-worker")->Since, markedAt);
}
