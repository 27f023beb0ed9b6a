#include "platform/path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

struct Case {
  std::string dir, name, want;
};

}  // namespace

// The remote paths of the mirror walk: Windows rules, then "/" throughout.
TEST(JoinRemotePath, Table) {
  const Case cases[] = {
      {"/remote/data", "a.gz", "/remote/data/a.gz"},
      {"/remote/data/", "a.gz", "/remote/data/a.gz"},
      {"/remote//data", "a.gz", "/remote/data/a.gz"},
      {"/", "a", "/a"},
      {"", "a", "a"},
      {".", "a", "a"},
      {"./", "a", "a"},
      {"/x/../y", "a", "/y/a"},
      {"//srv/share", "a", "//srv/share/a"},
      {"/remote/./data/sub/..", "a", "/remote/data/a"},
      {"data", "a", "data/a"},
      {"/data:x", "a", "/data:x/a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinRemotePath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(JoinWindowsPath, Table) {
  const Case cases[] = {
      // Concatenation.
      {"C:\\Local\\Data", "a.gz", "C:\\Local\\Data\\a.gz"},
      {"C:/Local/Data/", "a.gz", "C:\\Local\\Data\\a.gz"},
      {"C:", "a", "C:a"},  // relative to the drive's current directory
      {"C:", "\\a", "C:\\a"},
      {"C:\\", "a", "C:\\a"},
      {"a\\", "\\\\b", "a\\b"},
      {"a/", "/b", "a\\b"},
      {"", "a", "a"},
      {"", "\\a", "\\a"},
      {"a", "", "a"},
      {"", "", ""},
      {"/remote/data", "a.gz", "\\remote\\data\\a.gz"},
      // Runs of separators, "." and trailing separators.
      {"C:/a//b/./c/", "d", "C:\\a\\b\\c\\d"},
      {"a\\\\\\b\\", "c", "a\\b\\c"},
      {"C:\\", "", "C:\\"},
      {"\\", "", "\\"},
      {"/", "/", "\\"},
      {"", ".", "."},
      {".", ".", "."},
      {"./", "./", "."},
      // "..".
      {"a", "..", "."},
      {"a\\b", "..", "a"},
      {"..", "a", "..\\a"},
      {"../..", "a", "..\\..\\a"},
      {"a", "../..", ".."},
      {"a/../..", "b", "..\\b"},
      {"\\", "..", "\\"},
      {"/..", "a", "\\a"},
      {"\\a\\..\\..", "b", "\\b"},
      {"C:\\", "..", "C:\\"},
      {"C:\\x\\..\\..", "y", "C:\\y"},
      {"C:", "..", "C:.."},
      {"C:..", "..", "C:..\\.."},
      {"C:x", "..", "C:."},
      {"C:", "", "C:."},
      // UNC volumes stay as written, separators aside.
      {"//srv/share", "a", "\\\\srv\\share\\a"},
      {"\\\\srv\\share", "a", "\\\\srv\\share\\a"},
      {"\\\\srv\\share\\\\\\", "\\\\a", "\\\\srv\\share\\a"},
      {"\\\\srv\\share\\x\\..\\..", "a", "\\\\srv\\share\\a"},
      {"\\\\srv\\share", "..", "\\\\srv\\share\\"},
      {"\\\\srv\\share", "", "\\\\srv\\share\\"},
      {"\\\\srv", "a", "\\\\srv\\a"},            // host alone: "a" is the share
      {"//srv//share", "a", "\\\\srv\\\\share\\a"},  // empty share name
      {"\\\\\\srv\\share", "a", "\\\\\\srv\\share\\a"},
      // Device prefixes; the path after them is rooted.
      {"\\\\.\\C:\\x", "a", "\\\\.\\C:\\x\\a"},
      {"\\\\?\\C:\\x\\", "a", "\\\\?\\C:\\x\\a"},
      {"\\??\\C:\\x", "a", "\\??\\C:\\x\\a"},
      {"//?/c:/x/./y", "a", "\\\\?\\c:\\x\\y\\a"},
      {"\\\\?\\C:\\x\\..\\..", "a", "\\\\?\\a"},
      {"\\\\.\\", "..", "\\\\.\\"},
      {"\\\\.\\pipe", "", "\\\\.\\pipe"},
      {"\\??", "a", "\\??\\a"},
      // A first element with ":" gets ".\" once cleaning has changed the
      // text, so it cannot turn into a drive.
      {"x\\..\\c:x", "d", ".\\c:x\\d"},
      {"x/../c:", "d", ".\\c:d"},
      {".", "c:d", ".\\c:d"},
      {"ab:c/", "d", ".\\ab:c\\d"},
      {"ab:c", "d", "ab:c\\d"},   // unchanged by cleaning: no guard needed
      {"x\\..\\y", "c:d", "y\\c:d"},
      {"a:b", "c", "a:b\\c"},     // "a:" is a drive
      {"", "c:d", "c:d"},
      {"\\x\\..\\c:", "d", "\\c:d"},  // rooted: not a drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinWindowsPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(JoinPosixPath, Table) {
  const Case cases[] = {
      {"/remote/data", "a.gz", "/remote/data/a.gz"},
      {"/remote//data/", "a.gz", "/remote/data/a.gz"},
      {"/", "a", "/a"},
      {"", "a", "a"},
      {".", "a", "a"},
      {"/x/../y", "a", "/y/a"},
      {"//srv/share", "a", "/srv/share/a"},  // no UNC volumes
      {"a/", "/b", "a/b"},
      {"a", "", "a"},
      {"", "/", "/"},
      {"./", "./", "."},
      {"", "", ""},
      {"..", "a", "../a"},
      {"a", "../..", ".."},
      {"/..", "a", "/a"},
      {"/", "..", "/"},
      {"a\\b", "c", "a\\b/c"},  // "\" is an ordinary byte
      {"a\\", "\\b", "a\\/\\b"},
      {"C:", "a", "C:/a"},
      {"C:\\Local", "a", "C:\\Local/a"},
      {"x/../c:", "d", "c:/d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPosixPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(JoinLocalPath, FollowsThisPlatform) {
#ifdef _WIN32
  EXPECT_EQ(joinLocalPath("C:/Local/Data/", "a.gz"), "C:\\Local\\Data\\a.gz");
  EXPECT_EQ(joinLocalPath("a\\b", "c"), "a\\b\\c");
#else
  EXPECT_EQ(joinLocalPath("/local//data/", "a.gz"), "/local/data/a.gz");
  EXPECT_EQ(joinLocalPath("a\\b", "c"), "a\\b/c");
#endif
}

TEST(WindowsNameStorable, Table) {
  struct Row {
    std::string name;
    bool storable;
  };
  const Row rows[] = {
      {"a.csv", true},
      {"data 2024.tar.gz", true},
      {"中文 名字.txt", true},
      {".hidden", true},
      {"a..b", true},
      {" leading blank", true},
      {"#%&{}[]()'!@$^~`=+,;", true},
      {"\x7f", true},  // DEL is allowed
      // An alternate data stream, or a drive: any ':' at all.
      {"a.csv:x", false},
      {"a.csv:", false},
      {":", false},
      {"C:", false},
      // Characters Windows refuses in names.
      {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a|b", false},
      {"a?b", false}, {"a*b", false}, {"a/b", false}, {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false}, {"\x01", false}, {"x\x1f", false}, {"\r\n", false},
      // A trailing dot or blank is dropped by Windows, so it cannot be kept.
      {"name.", false}, {"name ", false}, {".", false}, {"..", false}, {" ", false},
      {"", false},
      // Reserved device names, any case, with or without an extension.
      {"CON", false}, {"con", false}, {"Prn", false}, {"aux", false}, {"NUL", false},
      {"nul.txt", false}, {"NUL.tar.gz", false}, {"con.", false}, {"CON..txt", false},
      {"CON .txt", false}, {"con  .x", false}, {"AUX ", false},
      {"COM1", false}, {"com9.log", false}, {"LPT1", false}, {"lpt9", false}, {"Lpt5.dat", false},
      {"COM\xC2\xB9", false}, {"lpt\xC2\xB2.txt", false}, {"COM\xC2\xB3", false},
      // Names that only look like them.
      {"COM0", true}, {"COM10", true}, {"LPT", true}, {"COM", true}, {"CONSOLE", true},
      {"NULL", true}, {"xnul", true}, {"nul_x", true}, {"a.nul", true}, {"con-1.txt", true},
      {"COM\xC2\xB4", true}, {" CON", true}, {"LPT\xC2\xB9x", true},
  };
  for (const auto& r : rows) EXPECT_EQ(windowsNameStorable(r.name), r.storable) << "'" << r.name << "'";
}

TEST(LocalNameStorable, FollowsThisPlatform) {
#ifdef _WIN32
  EXPECT_FALSE(localNameStorable("a.csv:x"));
  EXPECT_FALSE(localNameStorable("nul.txt"));
#else
  EXPECT_TRUE(localNameStorable("a.csv:x"));
  EXPECT_TRUE(localNameStorable("nul.txt"));
  EXPECT_TRUE(localNameStorable("name."));
#endif
  EXPECT_TRUE(localNameStorable("plain.txt"));
}

// The walk appends names to a folder it joined before (the folder as
// written is joined in full); every step must give what the full join
// gives, whatever the folder was written as.
TEST(AppendName, SameAsTheJoin) {
  const char* const parts[] = {"a", "bc", ".", "..", "/", "\\", "//", ":", "C:", "c:x", "\\\\?\\", "\\\\.\\",
                               "\\\\h\\s", "//h/s", "x.", ".y", " ", "~"};
  const char* const names[] = {"n", "a.b", "x.", ".hidden", "c:x", "C:", "..x", "a..", " b", "z:"};
  std::mt19937 rng(20261217);
  auto pick = [&rng](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
  for (int round = 0; round < 20000; ++round) {
    std::string top;
    for (int k = int(rng() % 5); k > 0; --k) top += pick(parts);
    std::string first = pick(names);
    std::string remote = joinRemotePath(top, first), local = joinLocalPath(top, first);
    std::string remoteFast = remote, localFast = local;
    for (int depth = int(rng() % 4) + 1; depth > 0; --depth) {
      std::string name = pick(names);
      remote = joinRemotePath(remote, name);
      local = joinLocalPath(local, name);
      remoteFast = appendRemoteName(remoteFast, name);
      localFast = appendLocalName(localFast, name);
      ASSERT_EQ(remoteFast, remote) << "top '" << top << "' name '" << name << "'";
      ASSERT_EQ(localFast, local) << "top '" << top << "' name '" << name << "'";
    }
  }
}
