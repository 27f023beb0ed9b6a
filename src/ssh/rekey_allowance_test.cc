#include "ssh/rekey_allowance.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1u << 20;

// A server's rhythm: an exchange costing `cost` after every `bytes` it sends
// and every `gap` of time, `count` times. Returns how many were allowed
// before the first refusal.
int allowedInRhythm(uint64_t bytes, Clock::duration gap, double cost, int count) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  uint64_t received = 0;
  for (int i = 0; i < count; ++i) {
    received += bytes;
    t += gap;
    if (!takeServerExchange(a, received, t, cost)) return i;
  }
  return count;
}

TEST(RekeyAllowance, ServersThatRekeyByDataOrTimeNeverRunOut) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
    double Cost;
  } cases[] = {
      // At full speed on a fast link: 1 MiB every 2 ms.
      {"every MiB (RekeyLimit 1M) at 500 MB/s, group18", MiB, 2ms, kDh18ExchangeCost},
      {"every MiB, a little more than a MiB on the wire", MiB + 4096, 1ms, kCurveExchangeCost},
      {"every 256 KiB at once, group18", (256u << 10) + 4096, 0ms, kDh18ExchangeCost},
      // sshd's RekeyLimit 512K: before every full packet.
      {"every 32 KiB packet at once", (32u << 10) + 100, 0ms, kCurveExchangeCost},
      {"every second without data", 0, 1s, kCurveExchangeCost},
      {"every 8 s without data, group18", 0, 8s, kDh18ExchangeCost},
      {"every 2 s, a trickle of data", 1000, 2s, kCurveExchangeCost},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedInRhythm(c.Bytes, c.Gap, c.Cost, 100000), 100000) << c.Name;
}

TEST(RekeyAllowance, BackToBackFloodRunsOutAtOnce) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
    double Cost;
    int MaxAllowed;
  } cases[] = {
      // A group18 exchange costs us about 30 ms: a server re-keying after
      // each NEWKEYS manages one every few ms.
      {"group18, no data, every 5 ms", 0, 5ms, kDh18ExchangeCost, 1},
      {"group18, 128 KiB each", 128u << 10, 0ms, kDh18ExchangeCost, 2},
      {"curve, no data, at once", 0, 0ms, kCurveExchangeCost, 8},
      {"curve, a few packets of data each", 200, 10ms, kCurveExchangeCost, 9},
      {"curve, every 16 KiB at once", 16u << 10, 0ms, kCurveExchangeCost, 17},
  };
  for (const auto& c : cases) {
    int n = allowedInRhythm(c.Bytes, c.Gap, c.Cost, 100000);
    EXPECT_GE(n, static_cast<int>(kRekeyBurst / c.Cost)) << c.Name << ": the burst is allowed";
    EXPECT_LE(n, c.MaxAllowed) << c.Name;
  }
}

TEST(RekeyAllowance, FloodAfterALongQuietSpellStillRunsOut) {
  // Credits saved up over an hour do not last more than the burst.
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  t += 1h;
  int n = 0;
  while (n < 1000 && takeServerExchange(a, 0, t, kCurveExchangeCost)) ++n;
  EXPECT_EQ(n, static_cast<int>(kRekeyBurst));
  // And it comes back with time: one per second.
  EXPECT_FALSE(takeServerExchange(a, 0, t + 500ms, kCurveExchangeCost));
  EXPECT_TRUE(takeServerExchange(a, 0, t + 1100ms, kCurveExchangeCost));
  EXPECT_FALSE(takeServerExchange(a, 0, t + 1200ms, kCurveExchangeCost));
  // Or with data: one per kRekeyBytesPerCredit received.
  EXPECT_TRUE(takeServerExchange(a, kRekeyBytesPerCredit, t + 1200ms, kCurveExchangeCost));
  EXPECT_FALSE(takeServerExchange(a, kRekeyBytesPerCredit, t + 1200ms, kCurveExchangeCost));
}

TEST(RekeyAllowance, SteadyFloodCostsLittleCpu) {
  // However a flood is paced, it gets one credit per second after the
  // burst: over 60 s at most burst + 60 curve exchanges, or an eighth of
  // that for group18, a few percent of a core either way.
  for (double cost : {kCurveExchangeCost, kDh18ExchangeCost}) {
    Clock::time_point t{};
    RekeyAllowance a = startAllowance(t);
    int allowed = 0;
    for (auto at = 0ms; at < 60s; at += 1ms)
      if (takeServerExchange(a, 0, t + at, cost)) ++allowed;
    EXPECT_LE(allowed, static_cast<int>((kRekeyBurst + 60) / cost)) << cost;
    EXPECT_GE(allowed, static_cast<int>(60 / cost)) << cost;
  }
}

}  // namespace
}  // namespace ssh
