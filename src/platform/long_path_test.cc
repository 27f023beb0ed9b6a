#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string repeat(std::u16string_view s, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ExtendedLengthPath, Table) {
  // 247 and 248 bytes: "C:\" plus a name.
  const std::u16string at247 = u"C:\\" + repeat(u"a", 244);
  const std::u16string at248 = u"C:\\" + repeat(u"a", 245);
  // 82 Chinese characters are 246 bytes of UTF-8 but only 82 UTF-16 units.
  const std::u16string cjk248 = u"C:\\" + repeat(u"数", 81) + u"ab";
  const std::u16string unc = u"\\\\srv\\share\\" + repeat(u"d\\", 120);
  struct Case {
    std::u16string in, want;
  } cases[] = {
      {u"C:\\x\\a.gz", u"C:\\x\\a.gz"},
      {at247, at247},
      {at248, u"\\\\?\\" + at248},
      {cjk248, u"\\\\?\\" + cjk248},
      {u"c:\\" + repeat(u"b", 300), u"\\\\?\\c:\\" + repeat(u"b", 300)},
      {unc, u"\\\\?\\UNC\\srv\\share\\" + repeat(u"d\\", 120)},
      // Already in a form the system takes as it is.
      {u"\\\\?\\C:\\" + repeat(u"e", 300), u"\\\\?\\C:\\" + repeat(u"e", 300)},
      {u"\\\\?\\UNC\\srv\\s\\" + repeat(u"e", 300), u"\\\\?\\UNC\\srv\\s\\" + repeat(u"e", 300)},
      {u"\\\\.\\C:\\" + repeat(u"e", 300), u"\\\\.\\C:\\" + repeat(u"e", 300)},
      {u"\\??\\C:\\" + repeat(u"e", 300), u"\\??\\C:\\" + repeat(u"e", 300)},
      {u"\\\\.\\NUL", u"\\\\.\\NUL"},
      // Not a full path: nothing to put a prefix on.
      {repeat(u"r", 300), repeat(u"r", 300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extendedLengthPath(c.in), c.want) << c.in.size();
  }
}

TEST(IsDevicePath, Table) {
  for (std::u16string p : {u"\\\\?\\C:\\x", u"\\\\.\\pipe\\x", u"\\??\\C:\\", u"\\\\?\\UNC\\s\\t"}) {
    EXPECT_TRUE(isDevicePath(p));
  }
  // Forward slashes are normalised by the system, so they are no device form.
  for (std::u16string p : {u"//?/C:/x", u"\\\\?", u"\\\\srv\\share", u"C:\\", u"\\\\?x\\", u""}) {
    EXPECT_FALSE(isDevicePath(p));
  }
}

TEST(ParentPath, Table) {
  struct Case {
    std::u16string in, want;
  } cases[] = {
      {u"C:\\a\\b", u"C:\\a"},
      {u"C:\\a\\b\\\\", u"C:\\a"},
      {u"C:\\a", u"C:\\"},
      {u"C:\\", u""},
      {u"\\\\srv\\share\\a\\b", u"\\\\srv\\share\\a"},
      {u"\\\\srv\\share\\a", u"\\\\srv\\share\\"},
      {u"\\\\srv\\share\\", u""},
      {u"\\\\srv\\share", u""},
      {u"\\\\?\\C:\\a\\b", u"\\\\?\\C:\\a"},
      {u"\\\\?\\C:\\a", u"\\\\?\\C:\\"},
      {u"\\\\?\\C:\\", u""},
      {u"\\\\?\\UNC\\srv\\share\\a\\b", u"\\\\?\\UNC\\srv\\share\\a"},
      {u"\\\\?\\UNC\\srv\\share\\a", u"\\\\?\\UNC\\srv\\share\\"},
      {u"\\\\?\\UNC\\srv\\share", u""},
      {u"\\\\?\\Volume{1234}\\a", u"\\\\?\\Volume{1234}\\"},
      {u"relative\\a", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentPath(c.in), c.want) << testing::PrintToString(c.in);
  }
}
