#include "common/text.h"

#include <gtest/gtest.h>

TEST(ReplaceControlChars, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {"\x1b[2J\x1b]0;pwned\x07", "?[2J?]0;pwned?"},
      {"a\rb\nc\td", "a?b?c?d"},
      {"del\x7f", "del?"},
      {"c1\xc2\x9b" "31m", "c1??31m"},          // U+009B CSI
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},          // U+00A0 is printable
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      // Raw bytes 0x80..0x9F outside a well-formed sequence are C1 controls
      // on an 8-bit terminal (0x9B is CSI there).
      {"\x9b" "31m raw", "?31m raw"},
      {"\x80\x9f", "??"},
      {"\xa0\xff", "\xa0\xff"},                // other stray bytes pass
      {"cut\xe4\xb8", "cut\xe4\xb8"},            // a cut sequence: 0xB8 is no C1 byte
      {"cut\xe4\x80", "cut\xe4?"},               // but 0x80 is
      {"\xc2\xc2\x9b", "\xc2??"},                // the second 0xC2 begins U+009B
      {"\xe0\x80\x80", "\xe0??"},                // overlong: three stray bytes
      {"\xed\xa0\x80", "\xed\xa0?"},            // a surrogate is not well-formed
      // Bytes 0x80..0x9F inside well-formed sequences are left alone.
      {"\xe4\xb8\x80\xe2\x82\xac", "\xe4\xb8\x80\xe2\x82\xac"},  // 一€
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                    // U+1F600
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceControlChars(c.in), c.want) << c.in;
}

TEST(ShownServerText, CutPastTheBoundWithAMark) {
  const std::string han = "\xe4\xb8\xad";  // 中, three bytes
  struct Case {
    const char* Name;
    std::string In;
  } cases[] = {
      {"short", "too many connections"},
      {"exactly the bound", std::string(kMaxShownServerText, 'a')},
      {"one byte over", std::string(kMaxShownServerText + 1, 'a')},
      {"a disconnect description of 200 KB", std::string(200'000, 'd')},
      {"multi-byte characters are not split", [&] {
         std::string s = "x";
         while (s.size() < 4096) s += han;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got = shownServerText(c.In);
    EXPECT_LE(got.size(), kMaxShownServerText);
    if (c.In.size() <= kMaxShownServerText) {
      EXPECT_EQ(got, c.In);
      continue;
    }
    std::string mark = "... [cut, " + std::to_string(c.In.size()) + " bytes in all]";
    ASSERT_GT(got.size(), mark.size());
    EXPECT_EQ(got.substr(got.size() - mark.size()), mark);
    std::string kept = got.substr(0, got.size() - mark.size());
    EXPECT_EQ(kept, c.In.substr(0, kept.size()));
    // As much as fits, to the last whole character.
    EXPECT_GT(kept.size() + mark.size(), kMaxShownServerText - 3);
    if (c.In[0] == 'x') {
      EXPECT_EQ((kept.size() - 1) % 3, 0u) << "split character";
    }
  }
  // Escaped as well as cut: escape sequences in the kept part and past it.
  std::string hostile = std::string(10, '\x1b') + std::string(5000, 'e') + "\x1b[2J";
  std::string got = shownServerText(hostile);
  EXPECT_EQ(got.substr(0, 11), std::string(10, '?') + "e");
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_LE(got.size(), kMaxShownServerText);
}
