#include "mirror/claims.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
  EXPECT_EQ(claimLocalFile(key, "REPORT.csv").held(), !kLocalNamesFoldCase);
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
      {"\xCE\xB1\xCF\x82\xCF\x89", "\xCE\x91\xCE\xA3\xCE\xA9"},                  // αςω
      {"\xD0\xB0\xD1\x8F\xD1\x91", "\xD0\x90\xD0\xAF\xD0\x81"},                  // аяё
      {"\xEF\xBD\x81\xEF\xBD\x9A", "\xEF\xBC\xA1\xEF\xBC\xBA"},                  // ａｚ
      {"中文.csv", "中文.CSV"},
      {"\xff" "a\x80", "\xff" "A\x80"},  // invalid bytes stay
      {std::string("a\0b", 3), "A"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(localNameKey(r.name, true), r.folded) << r.name;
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
    EXPECT_EQ(isProgramFile(localDirKey(dir), "Known_Hosts"), kLocalNamesFoldCase) << dir;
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
      {"KNOWN_~1", false, true},
      {"known_~12", false, true},
      {"KNOWN_~", false, false},
      {"KNOWN_~1.txt", false, false},
      {"TASKS~1.TXT", false, false},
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
