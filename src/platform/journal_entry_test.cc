/*
 * Checks the datagram by taking it apart again: fields() decodes what journalEntry built, and the
 * resulting map is compared with the expected one. Both encodings go through that one decoder, so
 * the table can state plain values. The remaining tests cover lines that yield no entry and the
 * matching of device and inode numbers.
 */
#include "platform/journal_entry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

std::shared_ptr<const TaskLabel> label(std::string name, std::string host) {
  return std::make_shared<const TaskLabel>(TaskLabel{std::move(name), std::move(host)});
}

// The fields of one datagram, read as journald reads them.
std::map<std::string, std::string> fields(const std::string& d) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < d.size()) {
    size_t lf = d.find('\n', at);
    EXPECT_NE(lf, std::string::npos);
    std::string line = d.substr(at, lf - at);
    // Only the first '=' splits, so "PELMO_TASK=t=1" keeps the value "t=1".
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
      at = lf + 1;
      continue;
    }
    uint64_t n = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the higher bits.
    for (int i = 0; i < 8; ++i) n |= uint64_t{static_cast<unsigned char>(d[lf + 1 + i])} << (8 * i);
    out[line] = d.substr(lf + 9, n);
    EXPECT_EQ(d[lf + 9 + n], '\n');
    // For MESSAGE holding "a\nb", lf is 7: the length fills 8 to 15, the value 16 to 18, its line
    // feed is at 19 and the next field starts at 20.
    at = lf + 10 + n;
  }
  return out;
}

}  // namespace

TEST(JournalEntry, FieldsOfEachKindOfLine) {
  struct Case {
    const char* what;
    OutputEntry e;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"run line of a task",
       {"\n[09:00:00] 任务启动: daily\n", false, 0, {LineKind::Run, label("daily", "h.example:2222")}},
       {{"MESSAGE", "[09:00:00] 任务启动: daily"}, {"PRIORITY", "5"}, {"SYSLOG_IDENTIFIER", "pelmo"},
        {"PELMO_TASK", "daily"}, {"PELMO_HOST", "h.example:2222"}}},
      {"error line of a task",
       {"[Error] SSH 连接失败: ssh: handshake failed: x\n", false, 0, {LineKind::Error, label("t=1", "h:22")}},
       {{"MESSAGE", "[Error] SSH 连接失败: ssh: handshake failed: x"}, {"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "pelmo"}, {"PELMO_TASK", "t=1"}, {"PELMO_HOST", "h:22"}}},
      {"banner, no task",
       {"pelmo v1.0.0 | x\n", false, 0, tagsOf("pelmo v1.0.0 | x\n")},
       {{"MESSAGE", "pelmo v1.0.0 | x"}, {"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "pelmo"}}},
      {"untagged error line by its prefix",
       {lostLinesLine(7), false, 0, tagsOf(lostLinesLine(7))},
       {{"MESSAGE", "[Error] 输出受阻，丢弃了 7 行"}, {"PRIORITY", "3"}, {"SYSLOG_IDENTIFIER", "pelmo"}}},
      // A line feed inside a value takes the length-prefixed form.
      {"line feed inside",
       {"\na\nb\n", false, 0, {LineKind::Info, nullptr}},
       {{"MESSAGE", "a\nb"}, {"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "pelmo"}}},
  };
  for (const auto& c : cases) {
    auto d = journalEntry(c.e);
    ASSERT_TRUE(d.has_value()) << c.what;
    // Whole maps are compared, so an unexpected PELMO_TASK on a line without a task fails too.
    EXPECT_EQ(fields(*d), c.want) << c.what;
  }
}

TEST(JournalEntry, NoEntryForStatusOrEmptyLines) {
  // This text would survive trimming; the status flag alone rules it out.
  EXPECT_FALSE(journalEntry({"\r[实时状态] 已下载: 0 | 当前: x", true, 0, {}}).has_value());
  EXPECT_FALSE(journalEntry({"\n\n", false, 0, {}}).has_value());
}

TEST(JournalEntry, StreamMatch) {
  EXPECT_TRUE(journalStreamMatches("2049:123456", 2049, 123456));
  // The first two parse but differ in one number; the others fail on a missing colon, an empty
  // half or a character that is no digit.
  for (const char* v : {"2049:123457", "2048:123456", "2049", ":123456", "2049:", "2049:123456x", "x:1", "",
                        "-1:123456", "2049:123456:1"})
    EXPECT_FALSE(journalStreamMatches(v, 2049, 123456)) << v;
}
