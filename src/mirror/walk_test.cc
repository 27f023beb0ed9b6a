#include "mirror/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "schedule/progress.h"
#include "sftp/pipe_peer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelmo-walk-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_ + "/remote", fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An SFTP session with OpenSSH's sftp-server over pipes; with `asNobody`
// the server runs without root's rights, so file modes take effect.
class Session {
 public:
  explicit Session(bool asNobody = false)
      : peer_(asNobody ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", sftpServerPath()}
                       : std::vector<std::string>{sftpServerPath()}),
        client_(peer_, 10s) {}
  bool start() { return peer_.started() && client_.init(10s).ok(); }
  sftp::Client& client() { return client_; }

 private:
  PipePeer peer_;
  sftp::Client client_;
};

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sftpServerPath().empty()) GTEST_SKIP() << "OpenSSH sftp-server not installed";
    remote = dir.path() + "/remote";
    local = dir.path() + "/local";
    fs::create_directories(remote);
  }
  // One run of the walk; returns how many files it downloaded.
  int64_t mirror(bool ungzip = false, bool asNobody = false) {
    Session s(asNobody);
    EXPECT_TRUE(s.start());
    int64_t before = totalDownloaded();
    downloadRecursive(s.client(), remote, local, ungzip);
    return totalDownloaded() - before;
  }

  TempDir dir;
  std::string remote, local;
};

}  // namespace

TEST_F(WalkTest, RecreatesTheTreeByteExact) {
  const size_t B = 32768;
  std::map<std::string, std::string> files = {
      {"a.txt", "hello\n"},
      {"empty.bin", ""},
      {"sub/one.bin", randomBytes(1, 1)},
      {"sub/b-1.bin", randomBytes(B - 1, 2)},
      {"sub/b.bin", randomBytes(B, 3)},
      {"sub/b+1.bin", randomBytes(B + 1, 4)},
      {"sub/deep/er/64b+1.bin", randomBytes(64 * B + 1, 5)},
      {"sub/deep/big.bin", randomBytes(5 * 1024 * 1024 + 123, 6)},
      {"名字/数据 1.csv", "1,2,3\n"},
  };
  for (auto& [name, data] : files) writeFile(remote + "/" + name, data);
  fs::create_directories(remote + "/emptydir");

  EXPECT_EQ(mirror(), static_cast<int64_t>(files.size()));
  for (auto& [name, data] : files) EXPECT_TRUE(readFile(local + "/" + name) == data) << name;
  EXPECT_TRUE(fs::is_directory(local + "/emptydir"));
  EXPECT_TRUE(fs::is_empty(local + "/emptydir"));
  // Complete now: a second run fetches nothing.
  EXPECT_EQ(mirror(), 0);
}

TEST_F(WalkTest, DecidesBySizeOnly) {
  writeFile(remote + "/missing.txt", "fetch me");
  writeFile(remote + "/same.txt", "remote!!");
  writeFile(local + "/same.txt", "local!!!");  // same size, other content
  writeFile(remote + "/longer.txt", "short");
  writeFile(local + "/longer.txt", "this local copy is longer");
  writeFile(remote + "/shorter.txt", "the remote file is long");
  writeFile(local + "/shorter.txt", "tiny");
  writeFile(local + "/gone.txt", "deleted on the server");

  EXPECT_EQ(mirror(), 3);
  EXPECT_EQ(readFile(local + "/missing.txt"), "fetch me");
  EXPECT_EQ(readFile(local + "/same.txt"), "local!!!");
  EXPECT_EQ(readFile(local + "/longer.txt"), "short");
  EXPECT_EQ(readFile(local + "/shorter.txt"), "the remote file is long");
  EXPECT_EQ(readFile(local + "/gone.txt"), "deleted on the server");
}

TEST_F(WalkTest, OddNamesAndLinks) {
  writeFile(remote + "/back\\slash.txt", "skipped");
  writeFile(remote + "/target.txt", "the target's content");
  fs::create_symlink("target.txt", remote + "/link.txt");
  fs::create_symlink("/nonexistent/target", remote + "/dangling");

  EXPECT_EQ(mirror(), 2);
  EXPECT_FALSE(fs::exists(local + "/back\\slash.txt"));
  EXPECT_EQ(readFile(local + "/link.txt"), "the target's content");
  EXPECT_FALSE(fs::is_symlink(local + "/link.txt"));
  // A link that cannot be opened leaves nothing behind.
  EXPECT_FALSE(fs::exists(local + "/dangling"));
}

TEST_F(WalkTest, MissingRemoteDirectoryCreatesNothing) {
  remote += "/does-not-exist";
  EXPECT_EQ(mirror(), 0);
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(WalkTest, UnreadablePartsAreSkippedAndRetried) {
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  chmod(dir.path().c_str(), 0755);
  writeFile(remote + "/ok.txt", "readable");
  writeFile(remote + "/secret.txt", "no access");
  writeFile(remote + "/closed/inside.txt", "never listed");
  fs::create_directories(local);
  fs::permissions(remote, fs::perms::all, fs::perm_options::replace);  // the server user may list it
  chmod((remote + "/secret.txt").c_str(), 0600);
  chmod((remote + "/ok.txt").c_str(), 0644);
  chmod((remote + "/closed").c_str(), 0700);
  chmod(local.c_str(), 0777);

  EXPECT_EQ(mirror(false, true), 1);
  EXPECT_EQ(readFile(local + "/ok.txt"), "readable");
  EXPECT_FALSE(fs::exists(local + "/secret.txt"));  // the open failed before anything was created
  EXPECT_FALSE(fs::exists(local + "/closed"));
  // Once readable, the next run picks both up.
  chmod((remote + "/secret.txt").c_str(), 0644);
  chmod((remote + "/closed").c_str(), 0755);
  chmod((remote + "/closed/inside.txt").c_str(), 0644);
  EXPECT_EQ(mirror(false, true), 2);
  EXPECT_EQ(readFile(local + "/closed/inside.txt"), "never listed");
}

TEST_F(WalkTest, UnpacksDownloadedGzipFiles) {
  std::string csv = "id,value\n1,2\n";
  for (const char* name : {"data.csv.gz", "DATA.GZ", "x.tar.gz", "sub/y.Gz"}) writeFile(remote + "/" + name, gzipOf(csv));
  writeFile(remote + "/x.tgz", gzipOf(csv));
  writeFile(remote + "/x.gzip", gzipOf(csv));
  EXPECT_EQ(mirror(true), 6);
  for (const char* name : {"data.csv", "DATA", "x.tar", "sub/y"}) {
    EXPECT_EQ(readFile(local + "/" + name), csv) << name;
    EXPECT_FALSE(fs::exists(local + "/" + name + std::string(".gz"))) << name;
  }
  EXPECT_EQ(readFile(local + "/x.tgz"), gzipOf(csv));
  EXPECT_EQ(readFile(local + "/x.gzip"), gzipOf(csv));
  // The compressed files are gone, so every run fetches and unpacks them
  // again, replacing the output.
  writeFile(local + "/data.csv", "stale and longer than the real content");
  EXPECT_EQ(mirror(true), 4);
  EXPECT_EQ(readFile(local + "/data.csv"), csv);
}

TEST_F(WalkTest, GzipFlagOffKeepsCompressedFiles) {
  writeFile(remote + "/data.csv.gz", gzipOf("a,b\n"));
  EXPECT_EQ(mirror(false), 1);
  EXPECT_EQ(readFile(local + "/data.csv.gz"), gzipOf("a,b\n"));
  EXPECT_FALSE(fs::exists(local + "/data.csv"));
}

TEST_F(WalkTest, BrokenSessionSkipsTheRest) {
  writeFile(remote + "/a.txt", "a");
  writeFile(remote + "/sub/b.txt", "b");
  // A session whose server is gone: nothing is listed, nothing created.
  PipePeer peer({"/bin/sh", "-c", "head -c 9 >/dev/null; printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'"});
  sftp::Client c(peer, 2s);
  ASSERT_TRUE(c.init(2s).ok());
  downloadRecursive(c, remote, local, false);
  EXPECT_FALSE(c.alive());
  EXPECT_FALSE(fs::exists(local));
}
