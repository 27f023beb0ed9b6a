// The walk's rule on local files where one file answers to several names:
// its short 8.3 name and every letter case reach the file the first name
// in walk order reached, and so do the program's own files.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "mirror/claims.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace {

std::wstring w(const std::string& utf8) {
  std::u16string s = utf8ToUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string shortNameOf(const std::string& path) {
  std::wstring p = w(path);
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetShortPathNameW(p.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  return utf16ToUtf8(std::u16string(out.begin(), out.end()));
}

void put(const std::string& path, const std::string& data) {
  auto f = createOrTruncate(path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(writeAll(*f, data.data(), data.size()).ok());
  ASSERT_TRUE(f->close().ok());
}

std::string slurp(const std::string& path) {
  auto f = openForRead(path);
  if (!f.ok()) return "<missing>";
  std::string out(4096, '\0');
  auto n = readSome(*f, out.data(), out.size());
  out.resize(n.ok() ? *n : 0);
  return out;
}

}  // namespace

TEST(FolderFilesWindows, ShortNamesAndLetterCaseReachTheFirstNamesFile) {
  std::random_device rd;
  fs::path root = fs::temp_directory_path() / ("pelmo-claims-" + std::to_string(rd()));
  fs::create_directories(root / "work");
  std::string dir = utf16ToUtf8(root.u16string());
  std::string work = dir + "\\work";
  put(work + "\\known_hosts", "the operator's keys");
  put(work + "\\tasks.txt", "the operator's tasks");
  put(dir + "\\longfilename.txt", "long");
  std::string keysShort = shortNameOf(work + "\\known_hosts");
  std::string longShort = shortNameOf(dir + "\\longfilename.txt");
  ASSERT_NE(keysShort, work + "\\known_hosts") << "no short names here";
  ASSERT_NE(longShort, "");

  ProgramFiles own({work + "\\tasks.txt", work + "\\known_hosts"});
  FolderFiles files;  // the Windows rule
  ASSERT_TRUE(files.byIdentity());
  FolderFiles::Target t;
  for (std::string name : {keysShort, work + "\\KNOWN_HOSTS", work + "\\Tasks.TXT"}) {
    EXPECT_FALSE(files.mayWrite(own, name, t)) << name;
    EXPECT_FALSE(files.open(own, name, FolderFiles::Target{}).ok()) << name;
  }
  EXPECT_EQ(slurp(work + "\\known_hosts"), "the operator's keys");
  EXPECT_EQ(slurp(work + "\\tasks.txt"), "the operator's tasks");

  // The long name first, in place; its short name and another case later.
  files.inPlace(dir + "\\longfilename.txt");
  EXPECT_FALSE(files.mayWrite(own, longShort, t));
  EXPECT_FALSE(files.mayWrite(own, dir + "\\LONGFILENAME.TXT", t));
  // Or the short name first: the long name is the later one.
  FolderFiles other;
  ASSERT_TRUE(other.mayWrite(own, longShort, t));
  auto f = other.open(own, longShort, t);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(writeAll(*f, "short", 5).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_FALSE(other.mayWrite(own, dir + "\\longfilename.txt", t));
  EXPECT_FALSE(other.open(own, dir + "\\longfilename.txt", FolderFiles::Target{}).ok());
  EXPECT_EQ(slurp(dir + "\\longfilename.txt"), "short");
  std::error_code ec;
  fs::remove_all(root, ec);
}
