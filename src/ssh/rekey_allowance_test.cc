#include "ssh/rekey_allowance.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t KiB = 1u << 10;
constexpr uint64_t MiB = 1u << 20;
constexpr CpuNanos us = 1000, ms = 1000 * us;

// What our side of one exchange costs, signature check included, as
// measured against sshd and the test servers.
constexpr CpuNanos kCurve = 1100 * us;
constexpr CpuNanos kHybrid = 1600 * us;
constexpr CpuNanos kGroup18 = 30 * ms;
constexpr CpuNanos kCurveRsa16384 = 13 * ms;  // e = 2^64-1

// The allowance refilled, `consumed` channel bytes taken in all so far.
bool mayStart(RekeyAllowance& a, uint64_t consumed, Clock::time_point t) {
  a.Consumed = consumed;
  return mayStartExchange(a, t);
}

// A server's rhythm: an exchange costing `cpu` after every `bytes` the
// SFTP client consumed and every `gap` of time, `count` times. Returns how
// many began before the first refusal.
int allowedInRhythm(uint64_t bytes, Clock::duration gap, CpuNanos cpu, int count, int tickEvery = 0) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  uint64_t consumed = 0;
  for (int i = 0; i < count; ++i) {
    consumed += bytes;
    t += gap;
    if (!mayStart(a, consumed, t)) return i;
    // A clock moving in ticks reads a whole tick now and then, else zero.
    CpuNanos seen = tickEvery == 0 ? cpu : (i % tickEvery == tickEvery - 1 ? 15600 * us : 0);
    chargeExchange(a, seen);
  }
  return count;
}

TEST(RekeyAllowance, ServersThatRekeyByDataOrTimeNeverRunOut) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
    CpuNanos Cpu;
    int TickEvery = 0;
  } cases[] = {
      // sshd with RekeyLimit 512K and AES: before every 32 KiB packet, at
      // the pace measured on loopback and twice as fast. An exchange takes
      // the server's computation and a round trip besides ours.
      {"every 32 KiB packet, 146 a second, curve25519", 32 * KiB, 7ms, kCurve},
      {"every 32 KiB packet, 330 a second, curve25519", 32 * KiB + 100, 3ms, kCurve},
      {"every 32 KiB packet, 250 a second, hybrid", 32 * KiB + 100, 4ms, kHybrid},
      {"every 512 KiB (RekeyLimit 1M) at 100 MB/s, hybrid", 512 * KiB, 5ms, kHybrid},
      {"every 256 KiB, 300 a second, curve25519", 256 * KiB, 3ms, kCurve},
      {"every 64 MiB at 100 MB/s, group18", 64 * MiB, 640ms, kGroup18},
      // Re-keying right after each exchange, 20 a second, nothing between.
      {"20 a second without data, curve25519", 0, 50ms, kCurve},
      {"20 a second without data, hybrid", 0, 50ms, kHybrid},
      {"every second without data, group18", 0, 1s, kGroup18},
      {"every second without data, RSA-16384", 0, 1s, kCurveRsa16384},
      {"every 32 KiB, a clock that moves in 15.6 ms ticks", 32 * KiB, 3ms, 0, 30},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowedInRhythm(c.Bytes, c.Gap, c.Cpu, 100000, c.TickEvery), 100000) << c.Name;
}

TEST(RekeyAllowance, FloodsRunOutWithinTheBurst) {
  struct Case {
    const char* Name;
    uint64_t Bytes;
    Clock::duration Gap;
    CpuNanos Cpu;
    int MinAllowed, MaxAllowed;
  } cases[] = {
      // IGNORE padding and held messages earn nothing: only time does.
      {"group18, back to back", 0, 35ms, kGroup18, 8, 10},
      {"group18, tiny exponent, at once", 0, 0ms, kGroup18, 9, 9},
      {"RSA-16384 checks, back to back", 0, 15ms, kCurveRsa16384, 20, 22},
      {"curve25519, back to back", 0, 2ms, kCurve, 240, 260},
      {"a clock that reads zero, at once", 0, 0ms, 0, 1250, 1250},
      // Data earns, but not a large group per packet.
      {"group18 after every 32 KiB of data", 32 * KiB, 35ms, kGroup18, 9, 11},
      // Much data per exchange meets the ceiling instead.
      {"20 ms every 4 MiB at 10 ms pace", 4 * MiB, 10ms, 20 * ms, 16, 18},
  };
  for (const auto& c : cases) {
    int n = allowedInRhythm(c.Bytes, c.Gap, c.Cpu, 100000);
    EXPECT_GE(n, c.MinAllowed) << c.Name << ": the burst is allowed";
    EXPECT_LE(n, c.MaxAllowed) << c.Name;
  }
}

TEST(RekeyAllowance, QuietSpellSavesNoMoreThanTheBurst) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  t += 1h;
  int n = 0;
  while (n < 100000 && mayStart(a, 0, t)) {
    chargeExchange(a, kCurve);
    ++n;
  }
  // The last one overdraws.
  EXPECT_EQ(n, kRekeyBurst / kCurve + 1);
  EXPECT_FALSE(mayStart(a, 0, t));
  // Time brings it back at 5% of a core: 45 curve exchanges a second.
  int again = 0;
  for (auto at = 1ms; at <= 1s; at += 1ms)
    if (mayStart(a, 0, t + at)) {
      chargeExchange(a, kCurve);
      ++again;
    }
  EXPECT_GE(again, 44);
  EXPECT_LE(again, 47);
  // Or consumed data: 96 ms per MiB, a curve exchange per 12 KiB.
  t += 1s;
  int paid = 0;
  for (uint64_t consumed = 0; consumed <= MiB; consumed += KiB)
    if (mayStart(a, consumed, t)) {
      chargeExchange(a, kCurve);
      ++paid;
    }
  EXPECT_GE(paid, 86);
  EXPECT_LE(paid, 89);
}

TEST(RekeyAllowance, NoRhythmKeepsUsAboveItsShareOfACore) {
  // A server asking every ms for 60 s, with each cost: the CPU it gets is
  // at most the burst and one overdraft plus 5% of the time without data,
  // half whatever data it sends.
  struct Case {
    uint64_t BytesPerMs;
    double Share;
  } cases[] = {{0, kRekeyTimeShare}, {64 * KiB, kRekeyCeilingShare}, {16 * MiB, kRekeyCeilingShare}};
  for (const auto& c : cases) {
    for (CpuNanos cpu : {kCurve, kCurveRsa16384, kGroup18}) {
      Clock::time_point t{};
      RekeyAllowance a = startAllowance(t);
      CpuNanos spent = 0;
      uint64_t consumed = 0;
      for (auto at = 0ms; at < 60s; at += 1ms) {
        consumed += c.BytesPerMs;
        if (!mayStart(a, consumed, t + at)) continue;
        chargeExchange(a, cpu);
        spent += cpu;
      }
      double bound = double(kRekeyBurst + cpu) + c.Share * 60e9;
      EXPECT_LE(double(spent), bound) << c.BytesPerMs << " B/ms, " << cpu << " ns each";
      EXPECT_GE(double(spent), 0.9 * c.Share * 60e9) << c.BytesPerMs << " B/ms, " << cpu << " ns each";
    }
  }
}


// A task against a server that re-keys back to back and so has each
// connection ended, reconnecting `pause` after each end, for 60 s: every
// connection starts with our own exchange (`first`), then the server's
// (`cpu` each, `gap` apart) until one is refused. Returns the CPU of all
// the exchanges, and counts the connections.
CpuNanos reconnectingFlood(CpuNanos first, CpuNanos cpu, Clock::duration gap, Clock::duration pause,
                           int& connections) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  CpuNanos spent = 0;
  connections = 0;
  while (t < Clock::time_point{} + 60s) {
    ++connections;
    connectionStarted(a, t);
    chargeFirstExchange(a, first, t);
    spent += first;
    t += std::chrono::nanoseconds(first);
    while (mayStartExchange(a, t)) {
      chargeExchange(a, cpu);
      spent += cpu;
      t += gap + std::chrono::nanoseconds(cpu);
    }
    t += pause;
  }
  return spent;
}

TEST(RekeyAllowance, ReconnectingBuysNothing) {
  struct Case {
    const char* Name;
    CpuNanos First, Cpu;
    Clock::duration Gap;
  } cases[] = {
      {"group18 throughout", kGroup18, kGroup18, 1ms},
      {"group18, at once", kGroup18, kGroup18, 0ms},
      {"curve25519 with an RSA-16384 key", kCurveRsa16384, kCurveRsa16384, 1ms},
      {"curve25519", kCurve, kCurve, 0ms},
  };
  for (const auto& c : cases) {
    int connections = 0;
    // After the worker's pause of a cut run or a longer interval: all the
    // exchanges, ours included, stay within what one connection kept up
    // for the whole time may spend.
    for (auto pause : {Clock::duration(1s), Clock::duration(5s)}) {
      CpuNanos spent = reconnectingFlood(c.First, c.Cpu, c.Gap, pause, connections);
      double bound = double(kRekeyBurst + 2 * c.Cpu) + kRekeyTimeShare * 60e9;
      EXPECT_LE(double(spent), bound) << c.Name << ", " << connections << " connections";
    }
  }
}

TEST(RekeyAllowance, FirstExchangeTakesWhatThereIsOrAddsToADebt) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  // A healthy task at interval 0: a run every 10 ms, each with a hybrid
  // exchange, more than time earns. The allowance runs down to zero...
  for (int i = 0; i < 10000; ++i) {
    t += 10ms;
    chargeFirstExchange(a, kHybrid, t);
    ASSERT_GE(a.Earned, 0) << "run " << i;
  }
  EXPECT_LT(a.Earned, kHybrid);
  // ... and a server that re-keys after each 512 KiB (RekeyLimit 1M) is
  // paid by the data, from the first re-key on.
  uint64_t consumed = 0;
  for (int i = 0; i < 1000; ++i) {
    consumed += 512 * KiB;
    t += 5ms;
    ASSERT_TRUE(mayStart(a, consumed, t)) << "re-key " << i;
    chargeExchange(a, kHybrid);
  }
  // A debt left by a refused server grows by each connection's own
  // exchange, to the burst at most (and a larger one is not made smaller).
  chargeExchange(a, kRekeyBurst);
  chargeExchange(a, kGroup18);
  CpuNanos owed = a.Earned;
  ASSERT_LT(owed, 0);
  chargeFirstExchange(a, kGroup18, t);
  EXPECT_EQ(a.Earned, owed - kGroup18);
  for (int i = 0; i < 100; ++i) chargeFirstExchange(a, kGroup18, t);
  EXPECT_EQ(a.Earned, -kRekeyBurst);
  EXPECT_FALSE(mayStartExchange(a, t));
  chargeExchange(a, 10 * kRekeyBurst);
  owed = a.Earned;
  chargeFirstExchange(a, kGroup18, t);
  EXPECT_EQ(a.Earned, owed);
  // Paid back by data: 2.6 MiB lift the deepest debt a first exchange makes.
  a.Earned = -kRekeyBurst;
  a.Ceiling = kRekeyBurst;
  EXPECT_FALSE(mayStart(a, consumed + 2 * MiB, t));
  EXPECT_TRUE(mayStart(a, consumed + 3 * MiB, t));
}

TEST(RekeyAllowance, RefusalsCountOnlyTheConnectionsEndedForIt) {
  Clock::time_point t{};
  RekeyAllowance a = startAllowance(t);
  chargeFirstExchange(a, kGroup18, t);
  int allowed = 0;
  while (mayStartExchange(a, t)) {
    chargeExchange(a, kGroup18);
    ++allowed;
  }
  EXPECT_GE(allowed, 5);
  EXPECT_EQ(a.Refusals, 1u);
  // Our own first exchanges in debt are no refusal, however deep.
  for (int i = 0; i < 20; ++i) {
    t += 1s;
    connectionStarted(a, t);
    chargeFirstExchange(a, kGroup18, t);
  }
  EXPECT_EQ(a.Refusals, 1u);
  EXPECT_FALSE(mayStartExchange(a, t));
  EXPECT_EQ(a.Refusals, 2u);
  // Once paid back, an allowed exchange leaves the count alone.
  EXPECT_TRUE(mayStart(a, a.Consumed + 8 * MiB, t + 1s));
  EXPECT_EQ(a.Refusals, 2u);
}

}  // namespace
}  // namespace ssh
