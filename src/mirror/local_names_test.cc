#include "mirror/local_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(UpcaseName, AsWindowsComparesNames) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Report.csv", "report.csv", true},
      {"REPORT.CSV", "rEpOrT.cSv", true},
      {"report.csv", "report.csv ", false},
      {"\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT", true},    // été, ÉTÉ
      {"\xC3\xBF", "\xC5\xB8", true},                              // ÿ, Ÿ (outside Latin-1)
      {"\xCF\x83", "\xCE\xA3", true},                              // σ, Σ
      {"\xCF\x82", "\xCE\xA3", false},                             // ς is left alone, as are
      {"\xC4\xB1", "I", false},                                     // ı and
      {"\xC2\xB5", "\xCE\x9C", false},                             // µ
      {"\xD0\xB6\xD1\x83\xD1\x80", "\xD0\x96\xD0\xA3\xD0\xA0", true},  // жур, ЖУР
      {"\xC7\x86", "\xC7\x84", true},                              // dž, DŽ
      {"\xC7\x85", "\xC7\x84", false},                             // Dž (title case) stays
      {"\xE1\xBE\x80", "\xE1\xBE\x88", true},                     // ᾀ, ᾈ
      {"stra\xC3\x9F" "e", "STRASSE", false},                       // ß has no one-letter upper case
      {"\xC4\xB0", "i", false},                                     // İ stays İ
      {"\xEF\xBD\x81", "\xEF\xBC\xA1", true},                    // full-width a, A
      {"\xE6\x8A\xA5\xE5\x91\x8A", "\xE6\x8A\xA5\xE5\x91\x8A", true},  // 报告
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},          // Deseret: beyond the BMP, as is
      {"a\xFF", "A\xFE", true},                                     // ill-formed bytes: both U+FFFD
      {"a\xFF", "a\xEF\xBF\xBD", true},                            // ... which is what U+FFFD is
      {"\xC3", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(upcaseName(c.a) == upcaseName(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(upcaseName("a\xC3\xA9\xF0\x90\x90\xA8"), (std::u16string{u'A', 0xC9, 0xD801, 0xDC28}));
  // Every code point of a stride-2 run maps only when it is on the stride.
  EXPECT_EQ(upcaseName("\xC4\x81\xC4\x80"), (std::u16string{0x100, 0x100}));  // ā Ā
}

TEST(TakenNames, FirstOfEachNameInAFolderWins) {
  struct Step {
    size_t depth;
    const char* folder;
    const char* name;
    bool taken;
  };
  // A walk: /l holds Report.csv, sub/ (with its own report.csv), REPORT.CSV,
  // other/ and Sub/; other/ holds Report.csv too.
  const Step walk[] = {
      {1, "/l", "Report.csv", true},
      {1, "/l", "sub", true},
      {2, "/l/sub", "report.csv", true},   // another folder: its own names
      {2, "/l/sub", "Report.CSV", false},
      {3, "/l/sub/deep", "x", true},
      {1, "/l", "REPORT.CSV", false},      // back up: the folder's names are still known
      {1, "/l", "other", true},
      {2, "/l/other", "report.csv", true}, // a sibling at the depth of sub: a fresh start
      {2, "/l/other", "X", true},
      {1, "/l", "Sub", false},             // a folder collides like a file
      {1, "/l", "SUB.", true},             // differs by more than case
      {1, "/l", "other", false},           // the very same name twice
  };
  TakenNames taken;
  for (const Step& s : walk) EXPECT_EQ(taken.take(s.depth, s.folder, s.name), s.taken) << s.folder << " " << s.name;
  // A new walk's top starts empty.
  TakenNames again;
  EXPECT_TRUE(again.take(1, "/l", "report.csv"));
  EXPECT_TRUE(again.take(0, "/m", "report.csv"));  // depth 0 is taken as the top
}
