#include "platform/output_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lines of 10 bytes; the bound holds three of them with their overhead.
constexpr size_t kLine = 10;
constexpr size_t kBound = 3 * (kLine + kHeldLineOverhead);

std::string line(char c) { return std::string(kLine - 1, c) + "\n"; }
std::string status(int n) { return "\r[实时状态] 已下载: " + std::to_string(n); }

// One step of a case: a line or a status print made, or the writer taking
// the next message (T).
struct Step {
  enum Kind { L, S, T } Op;
  std::string Text;
};
Step L(char c) { return {Step::L, line(c)}; }
Step S(int n) { return {Step::S, status(n)}; }
const Step T{Step::T, ""};

}  // namespace

TEST(LostLinesLine, Text) {
  EXPECT_EQ(lostLinesLine(1), "[Error] 输出受阻，丢弃了 1 行\n");
  EXPECT_EQ(lostLinesLine(123456), "[Error] 输出受阻，丢弃了 123456 行\n");
}

// Each case makes messages and takes some while it goes, then the writer
// drains the rest: `want` is everything taken, in order.
TEST(OutputQueue, Cases) {
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    std::vector<std::string> Want;
  } cases[] = {
      {"nothing waits", {T}, {}},
      {"lines in the order made", {L('a'), L('b'), L('c')}, {line('a'), line('b'), line('c')}},
      {"only the latest status", {S(1), S(2), S(3)}, {status(3)}},
      {"a status written is not taken back", {S(1), T, S(2)}, {status(1), status(2)}},
      // A status print replaced moves to where the latest one was made.
      {"status among lines", {L('a'), S(1), L('b'), S(2), L('c')}, {line('a'), line('b'), status(2), line('c')}},
      {"at the bound nothing is lost", {L('a'), L('b'), L('c')}, {line('a'), line('b'), line('c')}},
      {"past the bound the oldest go",
       {L('a'), L('b'), L('c'), L('d'), L('e')},
       {lostLinesLine(2), line('c'), line('d'), line('e')}},
      // Status prints do not count, and the one waiting is kept.
      {"status is never dropped",
       {S(1), L('a'), L('b'), L('c'), L('d')},
       {lostLinesLine(1), status(1), line('b'), line('c'), line('d')}},
      // A line too large for the bound is lost where it was made: after
      // the lines before it, whatever is dropped at either end.
      {"a line larger than the bound alone",
       {L('a'), {Step::L, std::string(kBound, 'x')}, L('b')},
       {line('a'), lostLinesLine(1), line('b')}},
      {"too large with nothing waiting", {{Step::L, std::string(kBound, 'x')}, L('a')}, {lostLinesLine(1), line('a')}},
      {"too large, twice in a row",
       {L('a'), {Step::L, std::string(kBound, 'x')}, S(1), {Step::L, std::string(kBound, 'y')}, L('b')},
       {line('a'), lostLinesLine(2), status(1), line('b')}},
      {"lost at both ends",
       {L('a'), L('b'), L('c'), L('d'), {Step::L, std::string(kBound, 'x')}},
       {lostLinesLine(2), line('c'), line('d'), lostLinesLine(1)}},
      {"the place of a lost line pushed out in turn",
       {L('a'), {Step::L, std::string(kBound, 'x')}, L('b'), L('c'), L('d'), L('e')},
       {lostLinesLine(3), line('c'), line('d'), line('e')}},
      {"taken while stalled",
       {L('a'), {Step::L, std::string(kBound, 'x')}, T, L('b'), T, T, L('c')},
       {line('a'), lostLinesLine(1), line('b'), line('c')}},
      // The output flows for a while between two stalls: one lost-lines
      // line for each, counting only its own losses.
      {"two stalls, two counts",
       {L('a'), L('b'), L('c'), L('d'), T, T, L('e'), L('f'), L('g'), L('h'), L('i')},
       {lostLinesLine(1), line('b'), lostLinesLine(4), line('g'), line('h'), line('i')}},
      {"lines taken free their room",
       {L('a'), L('b'), L('c'), T, T, T, L('d'), L('e'), L('f')},
       {line('a'), line('b'), line('c'), line('d'), line('e'), line('f')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OutputQueue q;
    std::vector<std::string> got;
    for (const Step& s : c.Steps) {
      if (s.Op == Step::L) pushLine(q, s.Text, kBound);
      if (s.Op == Step::S) pushStatus(q, s.Text);
      if (s.Op == Step::T)
        if (auto m = takeNext(q)) got.push_back(*m);
    }
    while (auto m = takeNext(q)) got.push_back(*m);
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(q.HeldBytes, 0u);
    EXPECT_EQ(q.Dropped, 0);
  }
}

// The default bound against a flood of run lines: what is held never
// passes it, and every line is either written or counted as lost.
TEST(OutputQueue, FloodStaysWithinTheBound) {
  OutputQueue q;
  const std::string run = "\n[12:00:00] 任务启动: 夜间备份\n";
  const int64_t made = 50000;
  size_t peak = 0;
  for (int64_t i = 0; i < made; ++i) {
    pushLine(q, run);
    if (i % 7 == 0) pushStatus(q, status(static_cast<int>(i)));
    peak = std::max(peak, q.HeldBytes);
  }
  EXPECT_LE(peak, kMaxHeldOutputBytes);
  EXPECT_GT(peak, kMaxHeldOutputBytes - (run.size() + kHeldLineOverhead));
  const int64_t dropped = q.Dropped;
  auto first = takeNext(q);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, lostLinesLine(dropped));
  int64_t lines = 0;
  while (auto m = takeNext(q)) lines += *m == run;
  EXPECT_EQ(lines + dropped, made);
}

// What a log beside the console gets with each message: the line's own
// kind and task, an untagged error line known by its prefix, the lost-lines
// line as an error of no task.
TEST(OutputQueue, TagsTravelWithTheirLines) {
  OutputQueue q;
  auto task = std::make_shared<const TaskLabel>(TaskLabel{"t", "h:22"});
  pushTaggedLine(q, "\n[09:00:00] 任务启动: t\n", {LineKind::Run, task});
  pushLine(q, "[Error] 任务无响应: t\n");
  pushLine(q, "pelmo v1.0.0\n");
  pushStatus(q, status(1));
  auto run = takeNextEntry(q);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Tags.Kind, LineKind::Run);
  EXPECT_EQ(run->Tags.Task, task);
  auto stall = takeNextEntry(q);
  EXPECT_EQ(stall->Tags.Kind, LineKind::Error);
  EXPECT_FALSE(stall->Tags.Task);
  EXPECT_EQ(takeNextEntry(q)->Tags.Kind, LineKind::Info);
  EXPECT_TRUE(takeNextEntry(q)->Status);
  EXPECT_FALSE(takeNextEntry(q));
  EXPECT_EQ(q.HeldBytes, 0u);

  // Dropped past the bound, a tagged line becomes a lost-lines line of no task.
  for (char c : {'a', 'b', 'c', 'd'}) pushTaggedLine(q, line(c), {LineKind::Run, task}, kBound);
  auto lost = takeNextEntry(q);
  EXPECT_EQ(lost->Text, lostLinesLine(1));
  EXPECT_EQ(lost->Tags.Kind, LineKind::Error);
  EXPECT_FALSE(lost->Tags.Task);
  EXPECT_EQ(takeNextEntry(q)->Tags.Task, task);
}
