#include "platform/activity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A count-down gate. Not std::latch: the atomic wait under it, on the
// mingw-w64 C++ library (GCC 12, no futex), missed a wake-up under wine
// and hung the test binary.
class Gate {
 public:
  explicit Gate(int n) : left_(n) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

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
  Gate marked(3), looked(1);
  std::thread stranger([&] {
    activityMark();  // never registered: dropped
    activityBusy(true);
    marked.countDown();
    looked.wait();
  });
  std::thread idle([&] {
    activityRegister("activity-test-idle");
    marked.countDown();
    looked.wait();
  });
  std::thread busy([&] {
    activityRegister("activity-test-busy");
    activityBusy(true);
    marked.countDown();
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
  looked.countDown();
  stranger.join();
  idle.join();
  busy.join();
}

TEST(Activity, MarkAndRunEndMoveTheMark) {
  Gate ready(1), step(1), done(1), end(1);
  std::thread worker([&] {
    activityRegister("activity-test-worker");
    activityBusy(true);
    ready.countDown();
    step.wait();
    activityMark();
    done.countDown();
    end.wait();
    activityBusy(false);
  });
  ready.wait();
  int64_t since = find(activitySnapshot(), "activity-test-worker")->Since;
  while (monotonicNanos() <= since) std::this_thread::yield();
  step.countDown();
  done.wait();
  auto marked = activitySnapshot();
  EXPECT_TRUE(find(marked, "activity-test-worker")->Busy);
  int64_t markedAt = find(marked, "activity-test-worker")->Since;
  EXPECT_GT(markedAt, since);
  while (monotonicNanos() <= markedAt) std::this_thread::yield();
  end.countDown();
  worker.join();
  // The run's end is a mark of its own (the worker's id is not reused yet:
  // nothing started a thread since).
  auto ended = activitySnapshot();
  EXPECT_FALSE(find(ended, "activity-test-worker")->Busy);
  EXPECT_GT(find(ended, "activity-test-worker")->Since, markedAt);
}
