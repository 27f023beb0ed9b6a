#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::u16string R = u"\uFFFD";

}  // namespace

TEST(Utf8ToUtf16, Table) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"", u""},
      {"abc\r\n", u"abc\r\n"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // The edges of each sequence length.
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE6\x95\xB0\xE6\x8D\xAE", u"数据"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xEE\x80\x80", u"\uE000"},
      // Four bytes become a surrogate pair.
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      // Invalid leads and stray continuation bytes: one U+FFFD each.
      {"\x80", R},
      {"\xBF" "a", R + u"a"},
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xFE\xFF", R + R},
      // Overlong forms: the lead alone is ill-formed, then each continuation.
      {"\xC0\xAF", R + R},
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},
      {"\xE0\x9F\xBF", R + R + R},
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      // Encoded surrogates and values above U+10FFFF.
      {"\xED\xA0\x80", R + R + R},
      {"\xED\xBF\xBF", R + R + R},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xF4\x90\x80\x80", R + R + R + R},
      // A sequence cut short by the next character is one U+FFFD.
      {"\xC3" "a", R + u"a"},
      {"\xE6\x95" "a", R + u"a"},
      {"\xF0\x9F\x98" "a", R + u"a"},
      {"\xE6\xC3\xA9", R + u"é"},
      {"\xF0\x9F\xE6\x95\xB0", R + u"数"},
      // ... and so is one cut by the end of the text, without a carry.
      {"a\xE6\x95", u"a" + R},
      {"\xF0", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// Every cut point of a 2-, 3- and 4-byte sequence between two writes: the
// first write shows what came before, the second completes the character.
TEST(AppendUtf16, CarryCompletesEveryCut) {
  const std::pair<std::string, std::u16string> chars[] = {
      {"\xC3\xA9", u"é"},
      {"\xE5\xAE\x9E", u"实"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
  };
  for (const auto& [bytes, want] : chars) {
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      Utf8Carry carry;
      std::u16string first, second;
      std::string head = "x";
      head.append(bytes, 0, cut);  // (GCC 12 warns wrongly about "x" + substr)
      appendUtf16(head, &carry, first);
      EXPECT_EQ(first, u"x") << cut;
      EXPECT_EQ(carry.Len, cut);
      appendUtf16(bytes.substr(cut) + "y", &carry, second);
      EXPECT_EQ(second, want + u"y") << cut;
      EXPECT_EQ(carry.Len, 0u);
    }
  }
}

TEST(AppendUtf16, CarryOverSeveralWrites) {
  Utf8Carry carry;
  std::u16string out;
  for (std::string piece : {"\xF0", "", "\x9F", "\x98", "\x80!"}) appendUtf16(piece, &carry, out);
  EXPECT_EQ(out, u"\xD83D\xDE00!");
  EXPECT_EQ(carry.Len, 0u);
}

// A carried start that the next write does not continue is one U+FFFD; one
// that is continued but still incomplete stays carried.
TEST(AppendUtf16, CarryNotContinued) {
  struct Case {
    std::string first, second;
    std::u16string want;
    size_t carried;
  } cases[] = {
      {"\xE6\x95", "a", R + u"a", 0},
      {"\xE6", "\xE6\x95\xB0", R + u"数", 0},
      {"\xC3", "\xC3\xA9", R + u"é", 0},
      {"\xF0", "\x8F", R + R, 0},  // F0 takes 90..BF next
      {"\xED", "\xA0\x80", R + R + R, 0},
      {"\xF0\x9F", "\x98", u"", 3},
      {"\xE6", "\x95\xE5", R, 1},  // a new lead ends the first; it is carried in turn
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    std::u16string out;
    appendUtf16(c.first, &carry, out);
    appendUtf16(c.second, &carry, out);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.first + c.second);
    EXPECT_EQ(carry.Len, c.carried) << testing::PrintToString(c.first + c.second);
  }
}

TEST(Utf16ToUtf8, Table) {
  struct Case {
    std::u16string in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"a\u00E9\u6570\uFFFF", "a\xC3\xA9\xE6\x95\xB0\xEF\xBF\xBF"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates.
      {u"\xD800" "a", "\xEF\xBF\xBD" "a"},
      {u"\xDC00", "\xEF\xBF\xBD"},
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"x\xD83D", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16ToUtf8(c.in), c.want);
  }
  // Well-formed text comes back as it went in.
  for (std::u16string s : {u"a\u00E9\u6570\uFFFF", u"\xD83D\xDE00\xDBFF\xDFFF"}) {
    EXPECT_EQ(utf8ToUtf16(utf16ToUtf8(s)), s);
  }
}

TEST(Utf16File, MarkDecidesAndIsDropped) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // No mark: the bytes as they are, even UTF-16 without one.
      {"", ""},
      {std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
      {"\xFF", "\xFF"},
      // Little- and big-endian, with ASCII, CJK, a pair and line ends.
      {"\xFF\xFE", ""},
      {std::string("\xFF\xFE" "a\0\r\0\n\0", 8), "a\r\n"},
      {std::string("\xFE\xFF\0a\0\r\0\n", 8), "a\r\n"},
      {"\xFF\xFE\x70\x65\x6E\x63", "数据"},
      {"\xFE\xFF\x65\x70\x63\x6E", "数据"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\0\0", 4), std::string(1, '\0')},
      // A second mark is text (U+FEFF); broken input is U+FFFD, never lost.
      {"\xFF\xFE\xFF\xFE", "\xEF\xBB\xBF"},
      {std::string("\xFF\xFE\x3D\xD8" "a\0", 6), r + "a"},
      {std::string("\xFF\xFE\x00\xDE" "a\0", 6), r + "a"},
      {"\xFF\xFE\x3D\xD8", r},
      {std::string("\xFF\xFE" "a\0b", 5), "a" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(fileTextAsUtf8(c.in), c.want) << testing::PrintToString(c.in);
}

// The stream fed in pieces of every size gives what the whole file gives:
// odd bytes and surrogate pairs cut between pieces wait for the next.
TEST(Utf16File, PiecesGiveTheWhole) {
  const std::string text = "名 a\xF0\x9F\x98\x80z\r\n\xC3\xA9";
  for (Utf16Order order : {Utf16Order::Little, Utf16Order::Big}) {
    std::string raw;
    for (char16_t u : utf8ToUtf16(text)) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      raw += order == Utf16Order::Big ? std::string{hi, lo} : std::string{lo, hi};
    }
    for (size_t piece = 1; piece <= raw.size(); ++piece) {
      Utf16Reader r;
      r.Order = order;
      std::string out;
      for (size_t at = 0; at < raw.size(); at += piece)
        appendUtf8FromUtf16(r, std::string_view(raw).substr(at, piece), false, out);
      appendUtf8FromUtf16(r, "", true, out);
      EXPECT_EQ(out, text) << piece;
    }
  }
}
