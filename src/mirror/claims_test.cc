#include "mirror/claims.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/utf16.h"

namespace fs = std::filesystem;

TEST(LocalClaim, OneWriterPerFileHoweverTheFolderIsSpelled) {
  char tmpl[] = "/tmp/pelmo-claims-XXXXXX";
  std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/data/sub");
  fs::create_directory_symlink(root + "/data", root + "/alias");

  std::string key = localDirKey(root + "/data");
  {
    LocalClaim first = claimLocalFile(key, "a.bin");
    ASSERT_TRUE(first.held());
    for (std::string spelling : {root + "/data", root + "/data/", root + "//data", root + "/data/sub/..",
                                 root + "/alias", root + "/./alias/"}) {
      EXPECT_FALSE(claimLocalFile(localDirKey(spelling), "a.bin").held()) << spelling;
    }
    EXPECT_TRUE(claimLocalFile(key, "b.bin").held());
    EXPECT_TRUE(claimLocalFile(localDirKey(root + "/data/sub"), "a.bin").held());
    LocalClaim moved(std::move(first));
    EXPECT_FALSE(claimLocalFile(key, "a.bin").held());
  }
  // Released with the claim: the next run may write it.
  EXPECT_TRUE(claimLocalFile(localDirKey(root + "/alias"), "a.bin").held());
  // A folder that does not exist yet still gets a stable key.
  EXPECT_EQ(localDirKey(root + "/new/x"), localDirKey(root + "/new//x/"));
  fs::remove_all(root);
}

TEST(LocalClaim, NamesComparedAsTheFileSystemDoes) {
  char tmpl[] = "/tmp/pelmo-claims-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string key = localDirKey(root);
  LocalClaim lower = claimLocalFile(key, "report.csv");
  ASSERT_TRUE(lower.held());
  // Only the part before a NUL byte reaches the file system.
  EXPECT_FALSE(claimLocalFile(key, std::string("report.csv\0.gz", 14)).held());
  // Letter case tells names apart here, but not in the Windows build.
  EXPECT_EQ(claimLocalFile(key, "REPORT.csv").held(), !kLocalNamesIgnoreCase);
  fs::remove_all(root);
}

TEST(LocalNameKey, FoldsLetterCaseOnlyWhenAsked) {
  struct Row {
    std::string name, folded;
  } rows[] = {
      {"known_hosts", "KNOWN_HOSTS"},
      {"Tasks.TXT", "TASKS.TXT"},
      {"0-9 _.~", "0-9 _.~"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xBF", "\xC3\x84\xC3\x96\xC3\x9C\xC5\xB8"},  // äöüÿ
      {"\xC3\xB7\xC3\x9F", "\xC3\xB7\xC3\x9F"},                                  // ÷ ß
      {"\xC4\x81\xC4\xBA\xC5\xBE\xC4\xB1", "\xC4\x80\xC4\xB9\xC5\xBD\xC4\xB1"},  // āĺžı
      {"\xCE\xB1\xCF\x82\xCF\x89", "\xCE\x91\xCF\x82\xCE\xA9"},                  // αςω: ς stays
      {"\xD0\xB0\xD1\x8F\xD1\x91", "\xD0\x90\xD0\xAF\xD0\x81"},                  // аяё
      {"\xEF\xBD\x81\xEF\xBD\x9A", "\xEF\xBC\xA1\xEF\xBC\xBA"},                  // ａｚ
      {"\xD5\xA1\xD5\xB0", "\xD4\xB1\xD5\x80"},                                  // Armenian ահ
      {"\xE1\x83\x90", "\xE1\xB2\x90"},                                          // Georgian ა
      {"\xE2\x93\x90\xE2\x85\xB0", "\xE2\x92\xB6\xE2\x85\xA0"},              // ⓐ ⅰ
      {"中文.csv", "中文.CSV"},
      // Ill-formed bytes are U+FFFD to the file calls, each alike.
      {"\xff" "a\x80", "\xEF\xBF\xBD" "A\xEF\xBF\xBD"},
      {std::string("a\0b", 3), "A"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(localNameKey(r.name, true), r.folded) << r.name;
    // The same fold as the one that tells case twins in a listing apart.
    EXPECT_EQ(utf8ToUtf16(localNameKey(r.name, true)), upcaseName(r.name.substr(0, r.name.find('\0')))) << r.name;
    EXPECT_EQ(localNameKey(r.name, false), r.name.substr(0, r.name.find('\0'))) << r.name;
  }
}

TEST(IsProgramFile, TasksAndKnownHostsInTheWorkingDirectory) {
  char tmpl[] = "/tmp/pelmo-claims-XXXXXX";
  std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/work/sub");
  fs::create_directory_symlink(root + "/work", root + "/alias");
  auto saved = fs::current_path();
  fs::current_path(root + "/work");
  for (std::string dir : {std::string(), std::string("."), std::string("./"), root + "/work", root + "/alias",
                          std::string("sub/.."), std::string("../work"), root + "//work/"}) {
    EXPECT_TRUE(isProgramFile(localDirKey(dir), "tasks.txt")) << dir;
    EXPECT_TRUE(isProgramFile(localDirKey(dir), "known_hosts")) << dir;
    EXPECT_FALSE(isProgramFile(localDirKey(dir), "other.txt")) << dir;
    EXPECT_FALSE(isProgramFile(localDirKey(dir), "tasks.txt.gz")) << dir;
    EXPECT_EQ(isProgramFile(localDirKey(dir), "Known_Hosts"), kLocalNamesIgnoreCase) << dir;
  }
  for (std::string dir : {std::string("sub"), std::string(".."), root, std::string("/")}) {
    EXPECT_FALSE(isProgramFile(localDirKey(dir), "tasks.txt")) << dir;
    EXPECT_FALSE(isProgramFile(localDirKey(dir), "known_hosts")) << dir;
  }
  fs::current_path(saved);
  fs::remove_all(root);
}

TEST(IsProgramFileName, ByTheRulesOfTheFileSystem) {
  struct Row {
    std::string name;
    bool posix, windows;
  } rows[] = {
      {"tasks.txt", true, true},
      {"known_hosts", true, true},
      {"TASKS.TXT", false, true},
      {"Known_Hosts", false, true},
      // Short names are told by the file they reach, not by their shape.
      {"KNOWN_~1", false, false},
      {"KNOW~4KR", false, false},
      {std::string("tasks.txt\0.gz", 13), true, true},
      {"tasks.txt.gz", false, false},
      {"tasks", false, false},
      {"known_hosts2", false, false},
      {"other", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isProgramFileName(r.name, false), r.posix) << r.name;
    EXPECT_EQ(isProgramFileName(r.name, true), r.windows) << r.name;
  }
}

namespace {

struct Scratch {
  std::string root;
  Scratch() {
    char tmpl[] = "/tmp/pelmo-claims-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(root); }
  std::string put(const std::string& name, const std::string& data) const {
    std::string p = root + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FileIdentity idOf(const std::string& path) {
  auto id = pathIdentity(path);
  EXPECT_TRUE(id.ok() && *id) << path;
  return id.ok() && *id ? **id : FileIdentity{};
}

}  // namespace

TEST(FileIdentity, OneFileWhateverNameOrLinkReachesIt) {
  Scratch s;
  std::string file = s.put("dir/file", "content");
  std::string copy = s.put("dir/copy", "content");
  fs::create_hard_link(file, s.root + "/dir/hard");
  fs::create_symlink(file, s.root + "/soft");
  fs::create_directory_symlink(s.root + "/dir", s.root + "/folder-link");
  FileIdentity id = idOf(file);
  for (std::string other : {s.root + "/dir/hard", s.root + "/soft", s.root + "/folder-link/file",
                            s.root + "/folder-link/hard", s.root + "/dir/../dir/file"})
    EXPECT_EQ(idOf(other), id) << other;
  EXPECT_NE(idOf(copy), id);
  EXPECT_EQ(idOf(s.root + "/folder-link"), idOf(s.root + "/dir"));
  EXPECT_NE(idOf(s.root + "/dir"), id);
  // The open file says the same, and opening it to overwrite left it whole.
  auto f = openForOverwrite(s.root + "/soft");
  ASSERT_TRUE(f.ok());
  auto fromHandle = fileIdentity(*f);
  ASSERT_TRUE(fromHandle.ok());
  EXPECT_EQ(*fromHandle, id);
  EXPECT_EQ(contentOf(file), "content");
  ASSERT_TRUE(truncateFile(*f).ok());
  ASSERT_TRUE(writeAll(*f, "new", 3).ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_EQ(contentOf(file), "new");
  // Missing: no identity, and no error.
  for (std::string missing : {s.root + "/none", s.root + "/none/deeper", s.root + "/dir/file/below"}) {
    auto m = pathIdentity(missing);
    ASSERT_TRUE(m.ok()) << missing;
    EXPECT_FALSE(m->has_value()) << missing;
  }
  // The running program is one of them.
  auto self = programImagePaths();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(pathIdentity(self[0]).ok() && pathIdentity(self[0])->has_value());
}

TEST(ProgramFiles, NoNameOrLinkReachesThem) {
  Scratch s;
  std::string tasks = s.put("work/tasks.txt", "the operator's tasks");
  std::string keys = s.put("work/known_hosts", "the operator's keys");
  fs::create_directories(s.root + "/mirror");
  fs::create_hard_link(tasks, s.root + "/mirror/hard");
  fs::create_symlink(keys, s.root + "/mirror/soft");
  fs::create_directory_symlink(s.root + "/work", s.root + "/mirror/work-link");
  ProgramFiles own({tasks, keys, s.root + "/work/missing"});
  // With and without the walk's own rule: the program files are never
  // written, and a refused file is never truncated.
  for (bool byIdentity : {false, true}) {
    FolderFiles files(byIdentity);
    for (std::string name : {"hard", "soft", "work-link/tasks.txt", "work-link/known_hosts"}) {
      std::string path = s.root + "/mirror/" + name;
      FolderFiles::Target t;
      EXPECT_FALSE(files.mayWrite(own, path, t)) << name;
      // Even when the turn found it free (the name changed since).
      EXPECT_FALSE(files.open(own, path, FolderFiles::Target{}).ok()) << name;
    }
    EXPECT_EQ(contentOf(tasks), "the operator's tasks");
    EXPECT_EQ(contentOf(keys), "the operator's keys");
    FolderFiles::Target t;
    std::string other = s.root + "/mirror/other";
    ASSERT_TRUE(files.mayWrite(own, other, t));
    auto f = files.open(own, other, t);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(writeAll(*f, "x", 1).ok());
    EXPECT_TRUE(f->close().ok());
    EXPECT_EQ(contentOf(other), "x");
    fs::remove(other);
  }
  // A file replaced since is another file: only the one there now counts.
  ProgramFiles before({tasks});
  fs::remove(tasks);
  s.put("work/tasks.txt", "edited");
  FolderFiles files(false);
  FolderFiles::Target t;
  ProgramFiles after({tasks});
  fs::create_hard_link(tasks, s.root + "/mirror/hard-new");
  EXPECT_TRUE(files.mayWrite(before, s.root + "/mirror/hard-new", t));
  EXPECT_FALSE(files.mayWrite(after, s.root + "/mirror/hard-new", t));
  EXPECT_TRUE(files.mayWrite(after, s.root + "/mirror/hard", t));  // the old file, no longer the program's
}

TEST(FolderFiles, FirstNameInWalkOrderWins) {
  // Hard links stand in for the names Windows gives one file (its short
  // name, other letter case): the rule goes by the file, not the name.
  Scratch s;
  std::string dir = s.root + "/local";
  s.put("local/long-name.txt", "long");
  fs::create_hard_link(dir + "/long-name.txt", dir + "/LONG~1.TXT");
  s.put("local/out", "unpacked");
  fs::create_hard_link(dir + "/out", dir + "/OUT~1");
  s.put("local/fresh.txt", "");
  fs::create_directories(dir + "/folder");
  fs::create_directory_symlink(dir + "/folder", dir + "/FOLDER~1");
  ProgramFiles none;
  FolderFiles files(true);
  FolderFiles::Target t;
  // In place, then another name of it: refused.
  files.inPlace(dir + "/long-name.txt");
  EXPECT_FALSE(files.mayWrite(none, dir + "/LONG~1.TXT", t));
  // Written (an unpack output reached at its turn), then another name.
  FolderFiles::Target out;
  ASSERT_TRUE(files.mayWrite(none, dir + "/out", out));
  EXPECT_TRUE(out.Existed);
  auto o = files.open(none, dir + "/out", out);  // its own turn's file: fine
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(writeAll(*o, "first", 5).ok());
  ASSERT_TRUE(o->close().ok());
  EXPECT_FALSE(files.mayWrite(none, dir + "/OUT~1", t));
  EXPECT_FALSE(files.open(none, dir + "/OUT~1", FolderFiles::Target{}).ok());
  EXPECT_EQ(contentOf(dir + "/out"), "first");
  // A new file is nobody's yet; once written it is.
  FolderFiles::Target made;
  ASSERT_TRUE(files.mayWrite(none, dir + "/new.txt", made));
  EXPECT_FALSE(made.Existed);
  ASSERT_TRUE(files.open(none, dir + "/new.txt", made).ok());
  fs::create_hard_link(dir + "/new.txt", dir + "/NEW~1.TXT");
  EXPECT_FALSE(files.mayWrite(none, dir + "/NEW~1.TXT", t));
  // A name whose file came into being after its turn, as another's.
  FolderFiles::Target late;
  ASSERT_TRUE(files.mayWrite(none, dir + "/late", late));
  fs::create_hard_link(dir + "/long-name.txt", dir + "/late");
  EXPECT_FALSE(files.open(none, dir + "/late", late).ok());
  EXPECT_EQ(contentOf(dir + "/long-name.txt"), "long");
  // A ".gz" the unpack removes is not kept: its identity may come again.
  FolderFiles::Target gz;
  ASSERT_TRUE(files.mayWrite(none, dir + "/fresh.txt", gz, false));
  ASSERT_TRUE(files.open(none, dir + "/fresh.txt", gz, false).ok());
  EXPECT_TRUE(files.mayWrite(none, dir + "/fresh.txt", t));
  // Folders: another name of one entered is not walked.
  FolderFiles::Target d;
  ASSERT_TRUE(files.mayEnter(dir + "/folder", d));
  files.entered(dir + "/folder", d);
  EXPECT_FALSE(files.mayEnter(dir + "/FOLDER~1", d));
  ASSERT_TRUE(files.mayEnter(dir + "/made-now", d));
  fs::create_directories(dir + "/made-now");
  files.entered(dir + "/made-now", d);
  fs::create_directory_symlink(dir + "/made-now", dir + "/MADE-N~1");
  EXPECT_FALSE(files.mayEnter(dir + "/MADE-N~1", d));
  // Another folder's entries start afresh; without the rule nothing is kept.
  FolderFiles next(true), off(false);
  EXPECT_TRUE(next.mayWrite(none, dir + "/LONG~1.TXT", t));
  off.inPlace(dir + "/long-name.txt");
  EXPECT_TRUE(off.mayWrite(none, dir + "/LONG~1.TXT", t));
  EXPECT_EQ(off.size(), 0u);
  EXPECT_TRUE(off.mayEnter(dir + "/FOLDER~1", d));
}

TEST(FolderFiles, WhatAnIdentityHoldsIsWithinItsCharge) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<uint64_t>(m.uordblks + m.hblkhd);
  };
  // Each count just past a growth of the bucket array, and one before it.
  for (uint64_t n : {1000u, 30000u, 60000u, 126000u}) {
    uint64_t before = inUse(), most = 0;
    {
      IdentitySet ids;
      for (uint64_t i = 0; i < n; ++i) {
        ids.insert(FileIdentity{7, i * 4099, 0});
        most = std::max(most, inUse() - before);
      }
    }
    EXPECT_LE(most, n * kReachedFileCost) << n;
    EXPECT_GE(most * 3, n * kReachedFileCost) << n << ": charged far above the cost";
  }
#else
  GTEST_SKIP() << "needs glibc's heap counters";
#endif
}
