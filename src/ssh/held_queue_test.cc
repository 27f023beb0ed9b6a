#include "ssh/held_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssh {
namespace {

TEST(HeldQueue, KeepsOrderBytesAndSequenceNumbers) {
  HeldQueue q;
  const std::vector<std::pair<uint32_t, std::string>> in = {
      {7, std::string("\x5e\0\0\0\x01", 5)}, {8, "x"}, {0xffffffffu, std::string(40000, 'd')}, {0, "\x52"}};
  for (const auto& [seq, bytes] : in) ASSERT_TRUE(q.push(seq, bytes));
  EXPECT_EQ(q.count(), in.size());
  for (const auto& [seq, bytes] : in) {
    HeldMessage m;
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.Seq, seq);
    EXPECT_EQ(m.Bytes, bytes);
  }
  HeldMessage m;
  EXPECT_FALSE(q.pop(m));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.footprint(), 0u) << "the buffer is freed once drained";
}

TEST(HeldQueue, PushAfterPartialDrainKeepsTheRest) {
  HeldQueue q;
  ASSERT_TRUE(q.push(1, "one"));
  ASSERT_TRUE(q.push(2, "two"));
  HeldMessage m;
  ASSERT_TRUE(q.pop(m));
  EXPECT_EQ(m.Bytes, "one");
  ASSERT_TRUE(q.push(3, "three"));
  ASSERT_TRUE(q.pop(m));
  EXPECT_EQ(m.Seq, 2u);
  EXPECT_EQ(m.Bytes, "two");
  ASSERT_TRUE(q.pop(m));
  EXPECT_EQ(m.Seq, 3u);
  EXPECT_EQ(m.Bytes, "three");
  EXPECT_FALSE(q.pop(m));
}

// Floods as a server could send them during an exchange: whatever their
// shape, the queue stops them with its memory at the bound at most.
TEST(HeldQueue, FloodsStopAtTheBounds) {
  struct Case {
    const char* Name;
    size_t PayloadLen;
    size_t Accepted;  // messages taken before the first refusal
  } cases[] = {
      {"one-byte messages", 1, kMaxHeldMessages},
      {"empty-ish channel data", 9, kMaxHeldMessages},
      {"4 KiB messages", 4096, kMaxHeldBytes / (4096 + kHeldEntryOverhead)},
      {"full channel packets", 32768 + 9, kMaxHeldBytes / (32768 + 9 + kHeldEntryOverhead)},
      {"one giant message", kMaxHeldBytes - kHeldEntryOverhead, 1},
      {"one message past the bound", kMaxHeldBytes, 0},
  };
  for (const auto& c : cases) {
    HeldQueue q;
    std::string payload(c.PayloadLen, 'p');
    size_t n = 0;
    while (n < 10'000'000 && q.push(static_cast<uint32_t>(n), payload)) ++n;
    EXPECT_EQ(n, c.Accepted) << c.Name;
    EXPECT_LE(q.footprint(), kMaxHeldBytes) << c.Name;
    EXPECT_FALSE(q.push(0, payload)) << c.Name << ": still full";
  }
  // The count bound is what stops tiny messages, not their bytes.
  EXPECT_LT(kMaxHeldMessages * (1 + kHeldEntryOverhead), kMaxHeldBytes);
}

TEST(HeldQueue, DrainedQueueTakesMoreAgain) {
  HeldQueue q;
  while (q.push(1, "x")) {
  }
  HeldMessage m;
  while (q.pop(m)) {
  }
  EXPECT_TRUE(q.push(2, "after"));
  ASSERT_TRUE(q.pop(m));
  EXPECT_EQ(m.Bytes, "after");
}

}  // namespace
}  // namespace ssh
