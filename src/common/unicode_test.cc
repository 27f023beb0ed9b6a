#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b  ", "a b"},
      {"\xC2\x85" "a" "\xC2\x85", "a"},                      // U+0085
      {"\xC2\xA0" "a" "\xC2\xA0", "a"},                      // U+00A0
      {"\xE1\x9A\x80" "a" "\xE1\x9A\x80", "a"},              // U+1680
      {"\xE2\x80\x80" "a" "\xE2\x80\x8A", "a"},              // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9" "a" "\xE2\x80\xAF", "a"},  // U+2028, U+2029, U+202F
      {"\xE2\x81\x9F" "a" "\xE3\x80\x80", "a"},              // U+205F, U+3000
      {"\xE3\x80\x80 \xC2\xA0\t中文\xE3\x80\x80\r", "中文"},
      // Neighbours of the white-space characters stay.
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // U+200B
      {"\xE2\x80\x8Fx", "\xE2\x80\x8Fx"},                                      // U+200F
      {"\xC2\x84x\xC2\x86", "\xC2\x84x\xC2\x86"},                              // U+0084, U+0086
      {"\x1Fx\x1C", "\x1Fx\x1C"},
      {"\xEF\xBB\xBF# x", "\xEF\xBB\xBF# x"},  // U+FEFF
      {" \xEF\xBB\xBF ", "\xEF\xBB\xBF"},
      // Invalid bytes are not space, even when they look like a piece of one.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\x80\x80x \x80", "\x80\x80x \x80"},
      {"x\xE3\x80", "x\xE3\x80"},
      {" \xC0\xA0 ", "\xC0\xA0"},              // overlong form of U+0020
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},      // overlong form of U+0020
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // space followed by a stray byte
      {"x\xE2\xE3\x80\x80", "x\xE2"},          // U+3000 after a broken lead byte
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      {" \t\xE3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(CountCodePoints, Table) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                       // é
      {"中文", 2},
      {"\xF0\x9F\x98\x80", 1},               // U+1F600
      {"\xF4\x8F\xBF\xBF", 1},               // U+10FFFF
      {"\xEF\xBB\xBF", 1},
      {"\x80", 1},
      {"\xBF\x80\x80", 3},
      {"\xE4\xB8", 2},                       // cut sequence: each byte alone
      {"\xE4\xB8x", 3},
      {"\xC0\x80", 2},                       // overlong
      {"\xC1\xBF", 2},
      {"\xE0\x9F\xBF", 3},                   // overlong three-byte form
      {"\xED\xA0\x80", 3},                   // surrogate U+D800
      {"\xED\x9F\xBF", 1},                   // U+D7FF
      {"\xF0\x8F\xBF\xBF", 4},               // overlong four-byte form
      {"\xF4\x90\x80\x80", 4},               // above U+10FFFF
      {"\xF5\x80\x80\x80", 4},
      {"\xFF\xFE", 2},
      {"\xF0\x9F\x98", 3},
      {"\xE4\xB8\xAD\xAD", 2},               // a character and a stray byte
      {"\xB8\xAD\xE6\x96\x87", 3},           // tail of a cut character, then one whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countCodePoints(c.in), c.want) << testing::PrintToString(c.in);
  }
}
