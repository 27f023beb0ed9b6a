#include "ssh/rekey_allowance.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1u << 20;

// A server's rhythm: an exchange after every `bytes` it sends and every
// `gap` of time, `count` times. Returns how many were allowed before the
// first refusal.
int allowedInRhythm(uint64_t bytes, Clock::duration gap, int count) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  uint64_t received = 0;
  for (int i = 0; i < count; ++i) {
    received += bytes;
    t += gap;
    if (!takeServerExchange(a, received, t)) return i;
  }
  return count;
}

TEST(RekeyAllowance, ServersThatRekeyByDataOrTimeNeverRunOut) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
  } cases[] = {
      // At full speed on a fast link: 1 MiB every 2 ms.
      {"every MiB (RekeyLimit 1M) at 500 MB/s", MiB, 2ms},
      {"every MiB, a little more than a MiB on the wire", MiB + 4096, 1ms},
      {"every 256 KiB at once", 256u << 10, 0ms},
      {"every second without data", 0, 1s},
      {"every 2 s, a trickle of data", 1000, 2s},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedInRhythm(c.Bytes, c.Gap, 100000), 100000) << c.Name;
}

TEST(RekeyAllowance, BackToBackFloodRunsOutAtOnce) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
    int MaxAllowed;
  } cases[] = {
      // A group18 exchange costs us about 30 ms: a server re-keying after
      // each NEWKEYS manages one every few ms.
      {"no data, every 5 ms", 0, 5ms, 5},
      {"no data, at once", 0, 0ms, 4},
      {"a few packets of data each", 200, 10ms, 5},
      {"every 25 KiB at once", 25u << 10, 0ms, 6},
  };
  for (const auto& c : cases) {
    int n = allowedInRhythm(c.Bytes, c.Gap, 100000);
    EXPECT_GE(n, static_cast<int>(kRekeyBurst)) << c.Name << ": the burst is allowed";
    EXPECT_LE(n, c.MaxAllowed) << c.Name;
  }
}

TEST(RekeyAllowance, FloodAfterALongQuietSpellStillRunsOut) {
  // Credits saved up over an hour do not last more than the burst.
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  t += 1h;
  int n = 0;
  while (n < 1000 && takeServerExchange(a, 0, t)) ++n;
  EXPECT_EQ(n, static_cast<int>(kRekeyBurst));
  // And it comes back with time: one per second.
  EXPECT_FALSE(takeServerExchange(a, 0, t + 500ms));
  EXPECT_TRUE(takeServerExchange(a, 0, t + 1100ms));
  EXPECT_FALSE(takeServerExchange(a, 0, t + 1200ms));
  // Or with data: one per 128 KiB received.
  EXPECT_TRUE(takeServerExchange(a, kRekeyBytesPerCredit, t + 1200ms));
}

TEST(RekeyAllowance, SteadyFloodCostsLittleCpu) {
  // However a flood is paced, it gets one exchange per second after the
  // burst: over 60 s at most burst + 60, a few percent of a core at 30 ms
  // per exchange.
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  int allowed = 0;
  for (auto at = 0ms; at < 60s; at += 1ms)
    if (takeServerExchange(a, 0, t + at)) ++allowed;
  EXPECT_LE(allowed, static_cast<int>(kRekeyBurst) + 60);
  EXPECT_GE(allowed, 60);
}

}  // namespace
}  // namespace ssh
