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
