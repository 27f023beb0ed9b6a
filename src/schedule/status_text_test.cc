#include "schedule/status_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Twenty different Chinese characters, 60 bytes.
const std::string kChinese = "一二三四五六七八九十百千万亿天地人和风雨";

}  // namespace

TEST(Truncate, Table) {
  const std::string forty = repeat("a", 39) + "z";
  const std::string fortyOne = "b" + forty;
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 40, ""},
      {"short.txt", 40, "short.txt"},
      {forty, 40, forty},
      {fortyOne, 40, ".." + forty.substr(2)},
      {"abcdef", 5, "..def"},
      {"abcdef", 6, "abcdef"},
      {"abc", 2, ".."},
      // The cut counts bytes and may split a character.
      {kChinese, 40, ".." + kChinese.substr(22)},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.max), c.want) << c.in << " / " << c.max;
}

TEST(PadRight, Table) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {"", 40, std::string(40, ' ')},
      {"abc", 5, "abc  "},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abcdef"},  // never cut
      {"中文", 4, "中文  "},    // two code points, six bytes
      {"\xFF\xFE", 4, "\xFF\xFE  "},
      {"\xE4\xB8", 3, "\xE4\xB8 "},  // a cut character: two bytes, two columns
      {"\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80 "},
  };
  for (const auto& c : cases) EXPECT_EQ(padRight(c.in, c.width), c.want) << c.in;
}

TEST(FormatStatusLine, Table) {
  const std::string prefix = "\r[实时状态] 已下载: ";
  const std::string forty = repeat("0123456789", 4);
  // U+009B (a one-byte CSI on some terminals) straddles the cut of this
  // 41-byte name: its first byte falls away, its second must not survive
  // as a raw byte.
  const std::string csiAtCut = "ab\xC2\x9B" + repeat("x", 37);
  struct Case {
    int64_t count;
    std::string name, want;
  } cases[] = {
      {0, "", prefix + "0 | 当前: " + std::string(40, ' ')},
      {3, "a.gz", prefix + "3 | 当前: a.gz" + std::string(36, ' ')},
      {7, forty, prefix + "7 | 当前: " + forty},
      {12, "X" + forty, prefix + "12 | 当前: .." + forty.substr(2)},
      // 60 bytes keep their last 38: two stray bytes and twelve characters,
      // sixteen code points with the "..", so 24 blanks follow.
      {5, kChinese, prefix + "5 | 当前: .." + kChinese.substr(22) + std::string(24, ' ')},
      {1, "\xFF\xFE", prefix + "1 | 当前: \xFF\xFE" + std::string(38, ' ')},
      {2, "\x1b[2Jboom\r", prefix + "2 | 当前: ?[2Jboom?" + std::string(31, ' ')},
      {4, csiAtCut, prefix + "4 | 当前: .." + "?" + repeat("x", 37)},
      {9223372036854775807, "f", prefix + "9223372036854775807 | 当前: f" + std::string(39, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatStatusLine(c.count, c.name), c.want) << c.name;
  }
}
