#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMs = 1000000;
// Windows counts thread time in scheduler ticks.
constexpr int64_t kTick = 16 * kMs;

int64_t spinFor(std::chrono::milliseconds span) {
  auto until = Clock::now() + span;
  volatile uint64_t x = 0;
  while (Clock::now() < until) x = x + 1;
  return int64_t(x);
}

TEST(ThreadCpu, CountsThisThreadsWorkOnly) {
  int64_t start = threadCpuNanos();
  // Sleeping costs next to nothing.
  sleepNanos(100 * kMs);
  int64_t slept = threadCpuNanos() - start;
  EXPECT_LT(slept, 20 * kMs + kTick);
  // Another thread's work is not ours.
  int64_t before = threadCpuNanos();
  std::thread other([] { spinFor(std::chrono::milliseconds(150)); });
  other.join();
  EXPECT_LT(threadCpuNanos() - before, 20 * kMs + kTick);
  // Our own is, about as long as it ran (it may have been preempted).
  before = threadCpuNanos();
  auto wall0 = Clock::now();
  spinFor(std::chrono::milliseconds(150));
  int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall0).count();
  int64_t used = threadCpuNanos() - before;
  EXPECT_GT(used, 30 * kMs);
  EXPECT_LE(used, wall + kTick);
}

}  // namespace
