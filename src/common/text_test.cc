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
      {"\x9b raw", "\x9b raw"},                  // a stray byte is not a C1 character
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceControlChars(c.in), c.want) << c.in;
}
