// The Windows file layer against a real temporary folder: what counts as
// missing, long paths, share modes and attributes.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/fs.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace {

std::wstring w(const std::string& utf8) {
  std::u16string s = utf8ToUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

// A fresh folder under the temp directory, removed with everything in it.
struct TempDir {
  std::string Path;  // UTF-8, "\" separators, no trailing separator
  TempDir() {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() / ("pelmo-fs-" + std::to_string(rd()));
    fs::create_directories(p);
    std::u16string s = p.u16string();
    Path = utf16ToUtf8(s);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(fs::path(L"\\\\?\\" + w(Path)), ec);
  }
  std::string operator/(const std::string& name) const { return Path + "\\" + name; }
};

void put(const std::string& path, const std::string& data) {
  auto f = createOrTruncate(path);
  ASSERT_TRUE(f.ok()) << f.error().Message;
  ASSERT_TRUE(writeAll(*f, data.data(), data.size()).ok());
  ASSERT_TRUE(f->close().ok());
}

std::string slurp(const std::string& path) {
  auto f = openForRead(path);
  if (!f.ok()) return "<" + f.error().Message + ">";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = readSome(*f, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Holds a file open the way another program might, with the given sharing.
struct Holder {
  HANDLE H;
  Holder(const std::string& path, DWORD access, DWORD share)
      : H(CreateFileW(w(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Holder() {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
};

}  // namespace

TEST(StatPathWindows, MissingAndFailing) {
  TempDir d;
  put(d / "file.txt", "12345");
  ASSERT_TRUE(makeDirs(d / "dir").ok());
  struct Case {
    std::string path;
    bool ok, exists, isDir;
    int64_t size;
  } cases[] = {
      {d / "file.txt", true, true, false, 5},
      {d / "dir", true, true, true, 0},
      {d.Path + "/dir/", true, true, true, 0},
      {d / "missing.txt", true, false, false, 0},         // ERROR_FILE_NOT_FOUND
      {d / "missing\\deeper\\x.txt", true, false, false, 0},  // ERROR_PATH_NOT_FOUND
      {d / "file.txt\\x.txt", true, false, false, 0},
      // Names the system refuses are failures, not absent files.
      {d / "a<b", false, false, false, 0},
      {d / "a\"b", false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto info = statPath(c.path);
    ASSERT_EQ(info.ok(), c.ok) << c.path << (info.ok() ? "" : ": " + info.error().Message);
    if (!c.ok) {
      EXPECT_EQ(info.error().Message.rfind("stat " + c.path + ": ", 0), 0u) << info.error().Message;
      continue;
    }
    EXPECT_EQ(info->Exists, c.exists) << c.path;
    EXPECT_EQ(info->IsDir, c.isDir) << c.path;
    if (c.exists && !c.isDir) {
      EXPECT_EQ(info->Size, c.size) << c.path;
    }
  }
}

// A missing network path cannot be produced here (wine answers UNC paths
// with ERROR_BAD_DEV_TYPE), so the classes are also checked by code.
TEST(StatPathWindows, NotFoundClasses) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH}) {
    EXPECT_TRUE(isNotFoundError(code)) << code;
  }
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_SHARING_VIOLATION, ERROR_BAD_NET_NAME,
                     ERROR_BAD_DEV_TYPE, ERROR_NOT_READY, ERROR_DIRECTORY}) {
    EXPECT_FALSE(isNotFoundError(code)) << code;
  }
}

TEST(StatPathWindows, FollowsSymbolicLinks) {
  TempDir d;
  put(d / "target.bin", std::string(1000, 'x'));
  // Creating links needs a privilege on Windows; wine reports success
  // without making one.
  if (!CreateSymbolicLinkW(w(d / "link.bin").c_str(), w(d / "target.bin").c_str(), 0) ||
      GetFileAttributesW(w(d / "link.bin").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no symbolic links can be made here";
  }
  auto info = statPath(d / "link.bin");
  ASSERT_TRUE(info.ok()) << info.error().Message;
  EXPECT_TRUE(info->Exists);
  EXPECT_EQ(info->Size, 1000);
  // A link whose target is gone is a missing file, as the target would be.
  ASSERT_TRUE(removeFile(d / "target.bin").ok());
  auto dangling = statPath(d / "link.bin");
  ASSERT_TRUE(dangling.ok()) << dangling.error().Message;
  EXPECT_FALSE(dangling->Exists);
}

TEST(MakeDirsWindows, ParentsExistingAndBlocked) {
  TempDir d;
  ASSERT_TRUE(makeDirs(d / "a\\b/c\\").ok());
  EXPECT_TRUE(statPath(d / "a\\b\\c")->IsDir);
  EXPECT_TRUE(makeDirs(d / "a\\b").ok()) << "an existing directory is success";
  put(d / "f", "x");
  auto blocked = makeDirs(d / "f");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message.rfind("mkdir " + d / "f" + ": ", 0), 0u) << blocked.error().Message;
  EXPECT_FALSE(makeDirs(d / "f\\below").ok());
}

// 300+ byte paths, in both separator styles, relative ones included.
TEST(LongPathsWindows, WholeFileLife) {
  TempDir d;
  std::string deep = d.Path;
  for (int i = 0; i < 8; ++i) deep += "\\" + std::string(40, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(makeDirs(deep).ok()) << makeDirs(deep).error().Message;
  std::string file = deep + "/数据-" + std::string(60, 'z') + ".bin";
  put(file, "long path content");
  auto info = statPath(file);
  ASSERT_TRUE(info.ok()) << info.error().Message;
  EXPECT_TRUE(info->Exists);
  EXPECT_EQ(info->Size, 17);
  EXPECT_EQ(slurp(file), "long path content");
  EXPECT_FALSE(writeNewFile(file, "again").ok());

  // The same tree reached through a relative path from the temp folder.
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(w(d.Path).c_str()));
  std::string rel = deep.substr(d.Path.size() + 1) + "\\rel.txt";
  ASSERT_GT(rel.size(), 248u);
  put(rel, "rel");
  EXPECT_EQ(slurp(deep + "\\rel.txt"), "rel");
  EXPECT_TRUE(removeFile(rel).ok());
  SetCurrentDirectoryW(old);

  EXPECT_TRUE(removeFile(file).ok());
  EXPECT_FALSE(statPath(file)->Exists);
}

TEST(ShareModesWindows, ReaderLetsTheFileBeRemoved) {
  TempDir d;
  put(d / "a.gz", "payload");
  auto f = openForRead(d / "a.gz");
  ASSERT_TRUE(f.ok());
  Status removed = removeFile(d / "a.gz");
  ASSERT_TRUE(removed.ok()) << removed.error().Message;
  // Still readable through the open handle; gone once it is closed.
  char buf[16];
  auto n = readSome(*f, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "payload");
  ASSERT_TRUE(f->close().ok());
  EXPECT_FALSE(statPath(d / "a.gz")->Exists);
}

TEST(ShareModesWindows, WriterSharesReadAndWrite) {
  TempDir d;
  auto f = createOrTruncate(d / "out.bin");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(writeAll(*f, "abc", 3).ok());
  // Other readers and writers may open the file meanwhile.
  Holder reader(d / "out.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reader.H, INVALID_HANDLE_VALUE);
  Holder writer(d / "out.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(writer.H, INVALID_HANDLE_VALUE);
  // Deleting is not shared.
  EXPECT_FALSE(DeleteFileW(w(d / "out.bin").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(ShareModesWindows, FileHeldWithoutWriteSharingIsAnError) {
  TempDir d;
  put(d / "held.bin", "old content");
  {
    Holder h(d / "held.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h.H, INVALID_HANDLE_VALUE);
    auto f = createOrTruncate(d / "held.bin");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message.rfind("create " + d / "held.bin" + ": ", 0), 0u) << f.error().Message;
    // A reader that shares nothing at all still lets us look at the size.
    Holder exclusive(d / "held.bin", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(statPath(d / "held.bin")->Size, 11);
  }
  EXPECT_EQ(slurp(d / "held.bin"), "old content");
  put(d / "held.bin", "new");
  EXPECT_EQ(slurp(d / "held.bin"), "new");
}

TEST(CreateOrTruncateWindows, NormalAttributesAndTruncation) {
  TempDir d;
  put(d / "x.bin", std::string(5000, 'q'));
  put(d / "x.bin", "short");
  EXPECT_EQ(slurp(d / "x.bin"), "short");
  DWORD attrs = GetFileAttributesW(w(d / "x.bin").c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_READONLY, 0u);
  // The name arrives as UTF-8 and must be stored as the same characters.
  put(d / "数据 报告.csv", "a,b");
  EXPECT_NE(GetFileAttributesW((w(d.Path) + L"\\\u6570\u636E \u62A5\u544A.csv").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WriteNewFileWindows, NeverOverwrites) {
  TempDir d;
  ASSERT_TRUE(writeNewFile(d / "tasks.txt", "first").ok());
  Status again = writeNewFile(d / "tasks.txt", "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message.rfind("create " + d / "tasks.txt" + ": ", 0), 0u) << again.error().Message;
  EXPECT_EQ(slurp(d / "tasks.txt"), "first");
  EXPECT_FALSE(writeNewFile(d / "no-dir\\tasks.txt", "x").ok());
}

namespace {
// The short 8.3 name the system gives `path`, or "" when it gives none.
std::string shortNameOf(const std::string& path) {
  std::wstring p = w(path);
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetShortPathNameW(p.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return "";
  out.resize(n);
  return utf16ToUtf8(std::u16string(out.begin(), out.end()));
}

FileIdentity idOf(const std::string& path) {
  auto id = pathIdentity(path);
  EXPECT_TRUE(id.ok() && *id) << path << (id.ok() ? "" : ": " + id.error().Message);
  return id.ok() && *id ? **id : FileIdentity{};
}
}  // namespace

TEST(FileIdentityWindows, EverySpellingOfAFileIsOneFile) {
  TempDir d;
  put(d / "longfilename.txt", "long");
  put(d / "otherlongname.txt", "other");
  CreateDirectoryW(w(d / "longfoldername").c_str(), nullptr);
  std::string shortFile = shortNameOf(d / "longfilename.txt");
  std::string shortDir = shortNameOf(d / "longfoldername");
  ASSERT_NE(shortFile, "");
  ASSERT_NE(shortFile, d / "longfilename.txt") << "no short names here";
  FileIdentity id = idOf(d / "longfilename.txt");
  for (std::string other : {shortFile, d / "LONGFILENAME.TXT", d / "LongFileName.Txt", d / "longfoldername\\..\\longfilename.txt",
                            d.Path + "/longfilename.txt"})
    EXPECT_EQ(idOf(other), id) << other;
  EXPECT_NE(idOf(d / "otherlongname.txt"), id);
  EXPECT_EQ(idOf(shortDir), idOf(d / "longfoldername"));
  EXPECT_NE(idOf(d / "longfoldername"), id);
  // The name kept for it, however it was asked for.
  for (std::string other : {shortFile, d / "LONGFILENAME.TXT", d / "longfilename.txt"}) {
    auto stored = storedName(other);
    ASSERT_TRUE(stored.ok() && *stored) << other;
    EXPECT_EQ(**stored, "longfilename.txt") << other;
  }
  EXPECT_FALSE(storedName(d / "none").value().has_value());
  EXPECT_FALSE(storedName(d / "none\\deeper").value().has_value());
  auto missing = pathIdentity(d / "none\\deeper");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Opened by its short name to be overwritten: the same file, whole until
  // truncated.
  auto f = openForOverwrite(shortFile);
  ASSERT_TRUE(f.ok()) << f.error().Message;
  auto fromHandle = fileIdentity(*f);
  ASSERT_TRUE(fromHandle.ok());
  EXPECT_EQ(*fromHandle, id);
  EXPECT_EQ(slurp(d / "longfilename.txt"), "long");
  ASSERT_TRUE(truncateFile(*f).ok());
  ASSERT_TRUE(writeAll(*f, "new", 3).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(slurp(d / "longfilename.txt"), "new");
  // Held by another program without write sharing: refused, as
  // createOrTruncate refuses it; a hidden file too.
  HANDLE held = CreateFileW(w(d / "otherlongname.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(openForOverwrite(d / "otherlongname.txt").ok());
  EXPECT_TRUE(idOf(d / "otherlongname.txt") != FileIdentity{});  // its identity is still there to learn
  CloseHandle(held);
  put(d / "hidden.txt", "hidden");
  SetFileAttributesW(w(d / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  // Windows' CREATE_ALWAYS refuses a hidden file (wine's does not).
  EXPECT_FALSE(openForOverwrite(d / "hidden.txt").ok());
  EXPECT_EQ(slurp(d / "hidden.txt"), "hidden");
}

TEST(FileIdentityWindows, ProgramAndTheDllsBesideIt) {
  auto paths = programImagePaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_NE(paths[0].find("pelmo_tests.exe"), std::string::npos) << paths[0];
  bool gcrypt = false;
  for (auto& p : paths) {
    gcrypt |= p.find("libgcrypt-20.dll") != std::string::npos;
    EXPECT_TRUE(pathIdentity(p).ok() && pathIdentity(p)->has_value()) << p;
  }
  EXPECT_TRUE(gcrypt);
}
