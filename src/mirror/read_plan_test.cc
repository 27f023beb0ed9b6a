#include "mirror/read_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

enum class Order { InOrder, Reversed, Shuffled };

struct Scenario {
  const char* name;
  uint64_t actual;    // bytes the file really has
  uint64_t reported;  // size the server reported before the copy
  size_t window;
  Order order;
  bool shortReads;           // answer every read with a part of what was asked
  int64_t errorAt = -1;      // a read at this offset fails
};

struct PlayResult {
  std::string written;
  Status outcome;
  size_t maxOutstanding = 0;
  size_t maxBeyondSize = 0;
  uint64_t maxAhead = 0;  // how far past the written bytes a request reached
  uint64_t maxHeld = 0;   // bytes held for writing
  bool unknownReply = false;
};

// Plays a server holding `content` against the plan: requests are batched
// as the plan allows, answered in the chosen order, and whatever the plan
// hands out for writing is appended to the "file".
PlayResult play(const Scenario& s, const std::string& content) {
  ReadPlan plan(s.reported, s.window);
  std::mt19937 rng(42);
  PlayResult run;
  uint32_t id = 1;
  std::vector<std::pair<uint32_t, ReadSpan>> inFlight;
  std::string reply;  // storage the plan may point into until written
  for (int guard = 0; guard < 100000 && !plan.finished(); ++guard) {
    while (plan.canIssue()) {
      ReadSpan r = plan.next();
      plan.sent(id, r);
      inFlight.push_back({id++, r});
      run.maxAhead = std::max(run.maxAhead, r.Offset + r.Len - plan.writtenBytes());
    }
    run.maxOutstanding = std::max(run.maxOutstanding, plan.outstanding());
    size_t beyond = 0;
    for (auto& f : inFlight) beyond += f.second.Offset >= s.reported;
    run.maxBeyondSize = std::max(run.maxBeyondSize, beyond);
    if (inFlight.empty()) break;
    size_t pick = 0;
    if (s.order == Order::Reversed) pick = inFlight.size() - 1;
    if (s.order == Order::Shuffled) pick = rng() % inFlight.size();
    auto [rid, span] = inFlight[pick];
    inFlight.erase(inFlight.begin() + pick);
    bool known;
    if (s.errorAt >= 0 && span.Offset == static_cast<uint64_t>(s.errorAt)) {
      known = plan.onError(rid, Error{"sftp: permission denied"});
    } else if (span.Offset >= s.actual) {
      known = plan.onEof(rid);
    } else {
      uint64_t n = std::min<uint64_t>(span.Len, s.actual - span.Offset);
      if (s.shortReads && n > 1) n = 1 + rng() % (n - 1);
      reply.assign(content, span.Offset, n);
      known = plan.onData(rid, reply);
    }
    if (!known) run.unknownReply = true;
    run.maxHeld = std::max(run.maxHeld, plan.heldBytes());
    while (auto piece = plan.writable()) {
      run.written.append(piece->data(), piece->size());
      plan.consumed();
    }
  }
  run.outcome = plan.outcome();
  return run;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

TEST(ReadPlan, CopiesByteExactWhateverTheReplyOrder) {
  const uint64_t B = 32768;
  Scenario cases[] = {
      {"empty file", 0, 0, 1, Order::InOrder, false},
      {"one byte", 1, 1, 1, Order::InOrder, false},
      {"one block exactly", B, B, 1, Order::InOrder, false},
      {"block plus one, parallel", B + 1, B + 1, 3, Order::InOrder, false},
      {"64 blocks plus one", 64 * B + 1, 64 * B + 1, 65, Order::InOrder, false},
      {"reversed replies", 20 * B + 5, 20 * B + 5, 21, Order::Reversed, false},
      {"shuffled replies", 100 * B + 17, 100 * B + 17, 65, Order::Shuffled, false},
      {"short replies in order", 10 * B + 3, 10 * B + 3, 11, Order::InOrder, true},
      {"short replies shuffled", 70 * B + 9, 70 * B + 9, 65, Order::Shuffled, true},
      {"sequential short replies", 5 * B, 5 * B, 1, Order::InOrder, true},
      {"file shrank", 3 * B + 10, 9 * B, 10, Order::Shuffled, false},
      {"file grew", 9 * B + 10, 3 * B, 4, Order::Shuffled, false},
      {"size unknown", 4 * B + 1, 0, 1, Order::InOrder, false},
  };
  for (const auto& s : cases) {
    std::string content = pattern(s.actual);
    PlayResult r = play(s, content);
    EXPECT_TRUE(r.outcome.ok()) << s.name << ": " << (r.outcome.ok() ? "" : r.outcome.error().Message);
    EXPECT_TRUE(r.written == content) << s.name << ": wrote " << r.written.size() << " of " << content.size();
    EXPECT_LE(r.maxOutstanding, s.window) << s.name;
    // Past the reported size: one new block at a time, plus the rest of a
    // short last block.
    EXPECT_LE(r.maxBeyondSize, 2u) << s.name;
    // Memory: nothing asked for or held beyond the window past the written bytes.
    EXPECT_LE(r.maxAhead, s.window * B) << s.name;
    EXPECT_LE(r.maxHeld, s.window * B) << s.name;
    EXPECT_FALSE(r.unknownReply) << s.name;
  }
}

TEST(ReadPlan, ErrorKeepsOnlyTheBlocksBeforeIt) {
  const uint64_t B = 32768;
  Scenario cases[] = {
      {"first block fails", 10 * B, 10 * B, 11, Order::Shuffled, false, 0},
      {"middle block fails, in order", 10 * B, 10 * B, 11, Order::InOrder, false, 4 * B},
      {"middle block fails, reversed", 10 * B, 10 * B, 11, Order::Reversed, false, 4 * B},
      {"middle block fails, short replies", 10 * B, 10 * B, 11, Order::Shuffled, true, 6 * B},
      {"sequential read fails", 3 * B, 3 * B, 1, Order::InOrder, false, 2 * B},
  };
  for (const auto& s : cases) {
    std::string content = pattern(s.actual);
    PlayResult r = play(s, content);
    ASSERT_FALSE(r.outcome.ok()) << s.name;
    EXPECT_EQ(r.outcome.error().Message, "sftp: permission denied") << s.name;
    // Never a byte at or after the failed block, and nothing out of order.
    EXPECT_LE(r.written.size(), static_cast<size_t>(s.errorAt)) << s.name;
    EXPECT_TRUE(content.compare(0, r.written.size(), r.written) == 0) << s.name;
    EXPECT_FALSE(r.unknownReply) << s.name;
  }
  // In order, every block before the failed one arrives first and is written.
  PlayResult inOrder = play(cases[1], pattern(cases[1].actual));
  EXPECT_EQ(inOrder.written.size(), 4 * B);
}

TEST(ReadPlan, RejectsRepliesItDidNotAskFor) {
  ReadPlan plan(100, 1);
  ReadSpan s = plan.next();
  plan.sent(7, s);
  EXPECT_FALSE(plan.onData(8, "x"));
  EXPECT_FALSE(plan.onEof(9));
  EXPECT_TRUE(plan.onData(7, std::string(100, 'a')));
  EXPECT_FALSE(plan.onData(7, "again"));
}

TEST(ReadPlan, EmptyOrOversizedBlockFailsTheCopy) {
  for (std::string bad : {std::string(), std::string(32769, 'x')}) {
    ReadPlan plan(1000, 1);
    plan.sent(1, plan.next());
    ASSERT_TRUE(plan.onData(1, bad));
    EXPECT_FALSE(plan.writable().has_value());
    EXPECT_TRUE(plan.finished());
    EXPECT_FALSE(plan.outcome().ok());
  }
}

TEST(ReadPlan, WriteErrorStopsAndDrains) {
  ReadPlan plan(10 * 32768, 5);
  uint32_t id = 1;
  while (plan.canIssue()) plan.sent(id++, plan.next());
  ASSERT_EQ(plan.outstanding(), 5u);
  ASSERT_TRUE(plan.onData(1, std::string(32768, 'a')));
  ASSERT_TRUE(plan.writable().has_value());
  plan.onWriteError(Error{"write: No space left on device"});
  EXPECT_FALSE(plan.canIssue());
  EXPECT_FALSE(plan.finished());  // four replies still to come
  for (uint32_t i = 2; i <= 5; ++i) ASSERT_TRUE(plan.onData(i, std::string(32768, 'b')));
  EXPECT_FALSE(plan.writable().has_value());
  EXPECT_TRUE(plan.finished());
  ASSERT_FALSE(plan.outcome().ok());
  EXPECT_EQ(plan.outcome().error().Message, "write: No space left on device");
}

// A server that never answers the first block but answers all the others:
// requests stop at the window past the first unwritten byte, and what is
// held stays within it, however big the file.
TEST(ReadPlan, WithheldFirstBlockStopsRequestsAtTheWindow) {
  const uint64_t B = 32768;
  const size_t window = 65;
  ReadPlan plan(1536ull << 20, window);  // 1.5 GiB
  uint32_t id = 1;
  std::vector<std::pair<uint32_t, ReadSpan>> sent;
  std::string block(B, 'x');
  size_t answered = 0;
  for (int round = 0; round < 1000; ++round) {
    while (plan.canIssue()) {
      ReadSpan r = plan.next();
      plan.sent(id, r);
      sent.push_back({id++, r});
    }
    // Answer everything outstanding except the block at offset 0.
    bool any = false;
    for (; answered < sent.size(); ++answered) {
      if (sent[answered].second.Offset == 0) continue;
      ASSERT_TRUE(plan.onData(sent[answered].first, block));
      any = true;
    }
    EXPECT_FALSE(plan.writable().has_value());
    if (!any) break;
  }
  ASSERT_EQ(sent.size(), window);
  for (auto& [rid, span] : sent) EXPECT_LE(span.Offset + span.Len, window * B);
  EXPECT_EQ(plan.outstanding(), 1u);
  EXPECT_EQ(plan.heldBytes(), (window - 1) * B);
  EXPECT_FALSE(plan.canIssue());
  EXPECT_FALSE(plan.finished());

  // The late reply frees the window: everything is written and requests go
  // on from where they stopped.
  ASSERT_TRUE(plan.onData(sent[0].first, block));
  uint64_t written = 0;
  while (auto piece = plan.writable()) {
    written += piece->size();
    plan.consumed();
  }
  EXPECT_EQ(written, window * B);
  EXPECT_EQ(plan.heldBytes(), 0u);
  ASSERT_TRUE(plan.canIssue());
  EXPECT_EQ(plan.next().Offset, window * B);
}

// Crumbs: every reply but the withheld first one brings 100 bytes. The
// rests are asked for again and again, but each block stays one held piece.
TEST(ReadPlan, CrumbsBehindAWithheldBlockStayOnePiecePerBlock) {
  const uint64_t B = 32768;
  const size_t window = 5;
  ReadPlan plan(100 * B, window);
  uint32_t id = 1, first = 0;
  std::vector<std::pair<uint32_t, ReadSpan>> inFlight;
  std::string crumbs(100, 'c');
  for (int guard = 0; guard < 100000; ++guard) {
    while (plan.canIssue()) {
      ReadSpan r = plan.next();
      plan.sent(id, r);
      if (r.Offset == 0)
        first = id;
      else
        inFlight.push_back({id, r});
      ++id;
    }
    if (inFlight.empty()) break;
    auto [rid, span] = inFlight.back();
    inFlight.pop_back();
    ASSERT_TRUE(plan.onData(rid, std::string_view(crumbs).substr(0, std::min<uint64_t>(100, span.Len))));
    EXPECT_LE(plan.heldPieces(), window);
    EXPECT_LE(plan.heldBytes(), window * B);
  }
  EXPECT_TRUE(inFlight.empty());
  EXPECT_EQ(plan.heldBytes(), (window - 1) * B);
  EXPECT_EQ(plan.heldPieces(), window - 1);
  EXPECT_FALSE(plan.canIssue());
  ASSERT_NE(first, 0u);
  EXPECT_EQ(plan.outstanding(), 1u);
}

// Behind a withheld first block the window fills with early data, however
// the server cuts its replies: what the held pieces take in memory stays
// within the window's bytes, a block's room per piece.
TEST(ReadPlan, HeldMemoryStaysWithinTheWindowHoweverRepliesAreCut) {
  const uint64_t B = 32768;
  const size_t window = 65;
  struct Row {
    const char* Name;
    uint32_t (*Cut)(ReadSpan s);  // the bytes a reply to `s` brings
  } rows[] = {
      {"whole blocks", [](ReadSpan s) { return s.Len; }},
      {"30000 bytes, then the rest", [](ReadSpan s) { return s.Offset % 32768 == 0 ? std::min<uint32_t>(30000, s.Len) : s.Len; }},
      {"16385 bytes, then the rest", [](ReadSpan s) { return s.Offset % 32768 == 0 ? std::min<uint32_t>(16385, s.Len) : s.Len; }},
      {"crumbs of 100 bytes", [](ReadSpan s) { return std::min<uint32_t>(100, s.Len); }},
      {"crumbs of 4000 bytes", [](ReadSpan s) { return std::min<uint32_t>(4000, s.Len); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ReadPlan plan(200 * B, window);
    uint32_t id = 1;
    std::vector<std::pair<uint32_t, ReadSpan>> inFlight;
    std::string data(B, 'd');
    uint64_t peak = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
      while (plan.canIssue()) {
        ReadSpan r = plan.next();
        plan.sent(id, r);
        if (r.Offset != 0) inFlight.push_back({id, r});  // the first is withheld
        ++id;
      }
      if (inFlight.empty()) break;
      auto [rid, span] = inFlight.front();
      inFlight.erase(inFlight.begin());
      ASSERT_TRUE(plan.onData(rid, std::string_view(data).substr(0, row.Cut(span))));
      // A piece lies within one block and takes no more room than one.
      ASSERT_LE(plan.heldCapacity(), plan.heldPieces() * B);
      ASSERT_LE(plan.heldCapacity(), window * B);
      peak = std::max(peak, plan.heldCapacity());
    }
    EXPECT_EQ(plan.heldBytes(), (window - 1) * B);
    EXPECT_GE(peak, (window - 1) * B);
  }
}

TEST(RequestBatch, FromTheRoundTripAndTheBlockRate) {
  using std::chrono::microseconds;
  struct Row {
    size_t window;
    int64_t roundTripUs, perBlockUs;
    size_t batch;
  };
  const Row rows[] = {
      {65, 0, 0, 2},          // nothing measured yet: pairs
      {65, 100, 0, 2},        // one block so far
      {65, 100, 35, 16},      // loopback: 3 blocks a round trip, 8 kept, the rest in batches
      {65, 10000, 156, 2},    // a long line the window fills: every block counts
      {65, 40000, 3300, 16},  // a long, slow line: 13 a round trip, 28 kept
      {65, 2000, 80, 13},     // 25 a round trip, 52 kept
      {65, 2000, 60, 2},      // 34 a round trip: the window is what holds it back
      {5, 100, 35, 2},        // a small file: 8 would be kept, more than it has
      {12, 100, 35, 4},
      {1, 100, 35, 1},        // one block at a time
      {2, 0, 0, 2},
  };
  for (const Row& r : rows)
    EXPECT_EQ(requestBatch(r.window, microseconds(r.roundTripUs), microseconds(r.perBlockUs)), r.batch)
        << r.window << " " << r.roundTripUs << " " << r.perBlockUs;
}
