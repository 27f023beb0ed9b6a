#include "mirror/prefetch.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// What was asked ahead grows old by the line's measure: never sooner than
// kAheadMaxAge, 64 round trips on a slow line, and a minute at most.
TEST(AheadMaxAge, ScalesWithTheRoundTrip) {
  struct Case {
    std::chrono::nanoseconds roundTrip, age;
  } cases[] = {
      {0ns, kAheadMaxAge}, {1ms, kAheadMaxAge}, {40ms, kAheadMaxAge}, {78ms, kAheadMaxAge},
      {200ms, 12800ms},    {500ms, 32s},        {2s, 60s},
  };
  for (const Case& c : cases) EXPECT_EQ(aheadMaxAge(c.roundTrip), c.age) << c.roundTrip.count();
}
