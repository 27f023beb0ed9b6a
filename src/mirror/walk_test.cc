#include "mirror/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "mirror/claims.h"
#include "schedule/progress.h"
#include "sftp/fake_server.h"
#include "sftp/pipe_peer.h"
#include "sftp/wire.h"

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

namespace {

using Name = FakeSftpServer::Name;

// A server whose tree lives in memory: listings exactly as they are to be
// sent (odd names included) and file contents, by the path asked for. Like
// a server written in C, it reads each path only up to a NUL byte. It notes
// every path opened (OPENDIR and OPEN), in order.
struct VirtualTree {
  std::map<std::string, std::vector<Name>> dirs;
  std::map<std::string, std::string> files;
  std::vector<std::string> opened;
  bool noteOpened = true;
  std::set<uint64_t> withheld;  // READs at these offsets are never answered
  std::set<std::string> refused;  // OPEN of these fails: no permission
  std::string refusalText;        // said with each refusal
  // Directories opened and not yet closed: the most at any one time.
  size_t mostDirsOpen = 0;
  std::function<void()> onRequest;  // called as each request comes in
  size_t maxDirsOpen = SIZE_MAX;     // OPENDIR past it fails, as on servers with few handles
  size_t maxFilesOpen = SIZE_MAX;    // and OPEN past this
  size_t mostFilesOpen = 0;

  FakeSftpServer server{[this](uint8_t type, uint32_t id, std::string_view body) { return answer(type, id, body); }};
  // For a server of its own over the same tree (a session of a later run).
  FakeSftpServer::Handler handler() {
    return [this](uint8_t type, uint32_t id, std::string_view body) { return answer(type, id, body); };
  }

 private:
  std::map<std::string, std::string> handles_;  // handle -> path
  std::set<std::string> listed_;                // directory handles already answered
  int next_ = 0;
  size_t dirsOpen_ = 0, filesOpen_ = 0;

  std::optional<std::string> answer(uint8_t type, uint32_t id, std::string_view body) {
    using sftp::Fxp;
    if (onRequest) onRequest();
    std::string_view s;
    if (!sftp::getString(body, s)) return FakeSftpServer::status(id, sftp::kFxBadMessage);
    std::string arg(s.substr(0, s.find('\0')));
    switch (static_cast<Fxp>(type)) {
      case Fxp::Opendir:
      case Fxp::Open: {
        if (noteOpened) opened.push_back(arg);
        bool dir = type == static_cast<uint8_t>(Fxp::Opendir);
        if (refused.count(arg)) return FakeSftpServer::status(id, sftp::kFxPermissionDenied, refusalText);
        if (dir ? !dirs.count(arg) : !files.count(arg)) return FakeSftpServer::status(id, sftp::kFxNoSuchFile);
        if (dir && dirsOpen_ >= maxDirsOpen) return FakeSftpServer::status(id, sftp::kFxFailure);
        if (!dir && filesOpen_ >= maxFilesOpen) return FakeSftpServer::status(id, sftp::kFxFailure);
        std::string h = (dir ? "d" : "f") + std::to_string(next_++);
        handles_[h] = arg;
        if (dir) mostDirsOpen = std::max(mostDirsOpen, ++dirsOpen_);
        else mostFilesOpen = std::max(mostFilesOpen, ++filesOpen_);
        return FakeSftpServer::handle(id, h);
      }
      case Fxp::Stat:
        if (files.count(arg)) return FakeSftpServer::attrs(id, files[arg].size(), 0100644);
        if (dirs.count(arg)) return FakeSftpServer::attrs(id, 0, 040755);
        return FakeSftpServer::status(id, sftp::kFxNoSuchFile);
      case Fxp::Readdir:
        if (!handles_.count(arg)) return FakeSftpServer::status(id, sftp::kFxFailure);
        if (!listed_.insert(arg).second) return FakeSftpServer::status(id, sftp::kFxEof);
        return FakeSftpServer::names(id, dirs[handles_[arg]]);
      case Fxp::Read: {
        uint64_t off;
        uint32_t len;
        if (!handles_.count(arg) || !sftp::getU64(body, off) || !sftp::getU32(body, len))
          return FakeSftpServer::status(id, sftp::kFxFailure);
        if (withheld.count(off)) return std::nullopt;
        const std::string& content = files[handles_[arg]];
        if (off >= content.size()) return FakeSftpServer::status(id, sftp::kFxEof);
        return FakeSftpServer::data(id, std::string_view(content).substr(off, len));
      }
      case Fxp::Close:
        if (!arg.empty() && handles_.erase(arg)) --(arg[0] == 'd' ? dirsOpen_ : filesOpen_);
        return FakeSftpServer::status(id, sftp::kFxOk);
      default:
        return FakeSftpServer::status(id, sftp::kFxOpUnsupported);
    }
  }
};

Name file(std::string name, uint64_t size) { return Name{std::move(name), size, 0100644}; }
Name folder(std::string name) { return Name{std::move(name), 0, 040755}; }

// Records the OPENDIR paths, and apart the OPEN paths, of the requests going
// to the server.
class OpendirRecorder : public ByteStream {
 public:
  explicit OpendirRecorder(ByteStream& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds t) override { return inner_.read(buf, cap, t); }
  Status write(std::string_view data) override {
    pending_.append(data);
    while (pending_.size() >= 4) {
      uint32_t len = sftp::loadU32(pending_.data());
      if (pending_.size() < 4 + size_t{len}) break;
      std::string_view body(pending_.data() + 4, len), path;
      uint8_t type = len > 5 ? static_cast<uint8_t>(body[0]) : 0;
      if (type == static_cast<uint8_t>(sftp::Fxp::Opendir) || type == static_cast<uint8_t>(sftp::Fxp::Open)) {
        body.remove_prefix(5);
        if (sftp::getString(body, path))
          (type == static_cast<uint8_t>(sftp::Fxp::Open) ? files : paths).emplace_back(path);
      }
      pending_.erase(0, 4 + size_t{len});
    }
    return inner_.write(data);
  }
  std::vector<std::string> paths, files;

 private:
  ByteStream& inner_;
  std::string pending_;
};

}  // namespace

TEST(EntryNames, CutToTheLastElement) {
  struct Row {
    std::string sent, cut;
    bool usable;
  } rows[] = {
      {"plain.txt", "plain.txt", true},
      {"中文 名字.csv", "中文 名字.csv", true},
      {"/data/x.txt", "x.txt", true},
      {"data/sub/x.txt", "x.txt", true},
      {"/data/sub/", "sub", true},
      {"sub//", "sub", true},
      {"a//b", "b", true},
      {"...", "...", true},
      {" ", " ", true},
      {"", "", false},
      {"/", "", false},
      {"///", "", false},
      {".", ".", false},
      {"..", "..", false},
      {"/data/.", ".", false},
      {"/data/..", "..", false},
      {"/data/../", "..", false},
      {"a\\b", "a\\b", false},
      {"/data/a\\b", "a\\b", false},
      {"C:\\x", "C:\\x", false},
      {std::string("data\0.gz", 8), std::string("data\0.gz", 8), false},
      {std::string("/data/x\0", 8), std::string("x\0", 2), false},
      {std::string("\0", 1), std::string("\0", 1), false},
      {std::string(255, 'n'), std::string(255, 'n'), true},
      {std::string(256, 'n'), std::string(256, 'n'), false},
      {"/data/" + std::string(255, 'n'), std::string(255, 'n'), true},
      {"/data/" + std::string(256, 'n') + "/", std::string(256, 'n'), false},
      {std::string(300, 'd') + "/short", "short", true},
  };
  std::string cjk85, cjk86;
  for (int i = 0; i < 85; ++i) cjk85 += "中";
  cjk86 = cjk85 + "中";
  for (const auto& r : rows) {
    EXPECT_EQ(lastNameElement(r.sent), r.cut) << r.sent;
    EXPECT_EQ(usableEntryName(lastNameElement(r.sent)), r.usable) << r.sent;
  }
  EXPECT_TRUE(usableEntryName(cjk85));  // 255 bytes
  EXPECT_FALSE(usableEntryName(cjk86));  // 258 bytes
}

namespace {

// A server whose every listing goes on for ever: each READDIR brings
// `perReply` more entries with names of `nameLen` bytes.
struct EndlessLister {
  size_t perReply, nameLen;
  size_t sent = 0;
  FakeSftpServer server{[this](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
    switch (static_cast<sftp::Fxp>(type)) {
      case sftp::Fxp::Opendir:
        return FakeSftpServer::handle(id, "d");
      case sftp::Fxp::Readdir: {
        std::vector<Name> batch;
        for (size_t i = 0; i < perReply; ++i) {
          std::string n(1, 'e');
          n += std::to_string(sent++);
          if (n.size() < nameLen) n.append(nameLen - n.size(), 'x');
          batch.push_back(file(n, 1));
        }
        return FakeSftpServer::names(id, batch);
      }
      default:
        return FakeSftpServer::status(id, sftp::kFxOk);
    }
  }};
};

}  // namespace

TEST(ListingBound, EndlessListingFails) {
  struct Case {
    const char* name;
    size_t perReply, nameLen;
    ListingBound bound;
    size_t maxReaddirs;
  } cases[] = {
      {"entries", 100, 10, {1000, 1u << 30}, 11},
      {"name bytes", 100, 1000, {1u << 30, 100000}, 2},
      // Few name bytes (10,000), but 10,000 records: what they cost counts.
      {"short names", 1000, 1, {1u << 30, 1u << 20}, 8},
      {"60-byte names", 1000, 60, {1u << 30, 1u << 20}, 5},
      {"empty replies", 0, 0, kListingBound, kListingBound.Entries / 1024 + 1},
  };
  for (const auto& c : cases) {
    EndlessLister lister{c.perReply, c.nameLen};
    sftp::Client client(lister.server, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    auto r = listRemoteDir(client, "/endless", c.bound);
    EXPECT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(client.flush().ok()) << c.name;
    EXPECT_LE(lister.server.requests(sftp::Fxp::Readdir), c.maxReaddirs) << c.name;
    EXPECT_EQ(lister.server.requests(sftp::Fxp::Close), 1u) << c.name;
    EXPECT_TRUE(client.alive()) << c.name;
  }
}

// glibc's counters of what the heap holds; AddressSanitizer's allocator
// keeps them at zero.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define HEAP_FIGURES 1
#else
#define HEAP_FIGURES 0
#endif

#if HEAP_FIGURES
// What the heap holds; large blocks are mapped on their own and counted apart.
static int64_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}
#endif

TEST(ListingBound, EntryCostCoversWhatEntriesHoldInMemory) {
  // Entries kept as the walk keeps them: what the allocator holds for them
  // afterwards is within what they were charged, and not far below it.
  for (size_t len : {1u, 15u, 16u, 23u, 60u, 200u, 255u}) {
    const size_t n = 20000;
    uint64_t charged = 0;
    [[maybe_unused]] size_t held = 0;
#if HEAP_FIGURES
    auto inUse = [] { return static_cast<size_t>(heapInUse()); };
    size_t before = inUse();
#endif
    {
      std::vector<DirEntry> entries;
      for (size_t i = 0; i < n; ++i) {
        DirEntry e;
        e.Name.assign(std::string(len, 'n'));
        entries.push_back(std::move(e));
        charged += listingEntryCost(len);
      }
#if HEAP_FIGURES
      held = inUse() - before;
#endif
      // The record part alone: three records per entry cover the moment a
      // vector of n grows to 2n.
      EXPECT_GE(3 * sizeof(DirEntry) * n, (entries.capacity() + entries.size()) * sizeof(DirEntry)) << len;
    }
#if HEAP_FIGURES
    EXPECT_LE(held, charged) << len << "-byte names";
    EXPECT_GE(held * 4, charged) << len << "-byte names: charged far above their cost";
#endif
  }
  EXPECT_EQ(listingEntryCost(0), 3 * sizeof(DirEntry));
  EXPECT_GT(listingEntryCost(60), 3 * sizeof(DirEntry) + 60);
}

// A measurement, not a check: run alone with --gtest_also_run_disabled_tests
// --gtest_filter='*PeakMemory*'. A server listing 60-byte names without end
// is refused; the peak RSS of the process is printed.
TEST(ListingBound, DISABLED_PeakMemoryOfTheLargestListing) {
  EndlessLister lister{1000, 60};
  sftp::Client client(lister.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  auto r = listRemoteDir(client, "/endless");
  EXPECT_FALSE(r.ok());
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::printf("after %zu entries: %s\n", lister.sent, line.c_str());
}

TEST(ListingBound, ListingUpToTheBoundIsWhole) {
  std::vector<Name> names;
  for (int i = 0; i < 250; ++i) {
    std::string n = "f";
    n += std::to_string(i);
    names.push_back(file(n, 1));
  }
  for (uint64_t bound : {250, 249}) {
    VirtualTree t;
    t.dirs["/d"] = names;
    sftp::Client client(t.server, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    auto r = listRemoteDir(client, "/d", {bound, 1u << 20});
    ASSERT_EQ(r.ok(), bound == 250) << bound;
    if (r.ok()) {
      EXPECT_EQ(r->size(), 250u);
    }
  }
  // Far above any real directory, but not without end.
  EXPECT_GE(kListingBound.Entries, 4'000'000u);
  EXPECT_GE(kListingBound.Bytes, 256u << 20);
  EXPECT_LE(kListingBound.Entries, 16u << 20);
  EXPECT_LE(kListingBound.Bytes, 256u << 20) << "held listings must stay far under 300 MiB";
}

TEST(ListingBound, EndlessDirectoryIsSkippedWithItsSubtree) {
  // The top folder lists for ever: nothing is created, nothing fetched, and
  // the session goes on (the next run tries again).
  EndlessLister lister{100, 10};
  sftp::Client client(lister.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  TempDir dir;
  downloadRecursive(client, "/endless", dir.path() + "/local", false, {1000, 1u << 20});
  EXPECT_TRUE(client.alive());
  EXPECT_FALSE(fs::exists(dir.path() + "/local"));
  EXPECT_EQ(lister.server.requests(sftp::Fxp::Open), 0u);
}

TEST_F(WalkTest, ListingsOnTheWayDownShareTheBound) {
  // Counted as sent, "." and ".." included: the top lists 5, small 4, big 32.
  writeFile(remote + "/a.txt", "a");
  for (int i = 0; i < 2; ++i) writeFile(remote + "/small/s" + std::to_string(i), "s");
  for (int i = 0; i < 30; ++i) writeFile(remote + "/big/b" + std::to_string(i), "b");
  Session s;
  ASSERT_TRUE(s.start());
  downloadRecursive(s.client(), remote, local, false, {36, 1u << 20});
  // big would fit alone (32 of 36), but not beside the 5 its parent holds.
  EXPECT_EQ(readFile(local + "/a.txt"), "a");
  EXPECT_TRUE(fs::exists(local + "/small/s1"));
  EXPECT_FALSE(fs::exists(local + "/big"));
  EXPECT_TRUE(s.client().alive());
}

TEST(WalkNames, FullPathsOddNamesAndNul) {
  TempDir dir;
  std::string local = dir.path() + "/local";
  writeFile(local + "/data", "precious");
  VirtualTree t;
  t.dirs["/r"] = {folder("."), folder(".."), file("/r/full.txt", 4), folder("/r/sub/"),
                  file(std::string("data\0.gz", 8), 20), file("a\\b", 1), folder("/r/.."), folder("/"),
                  file("x/../../escape.txt", 6), file("", 1), file(std::string(256, 'n'), 1)};
  t.dirs["/r/sub"] = {file("/somewhere/else/inner.txt", 5)};
  t.files["/r/full.txt"] = "full";
  t.files["/r/sub/inner.txt"] = "inner";
  t.files["/r/escape.txt"] = "escape";
  t.files["/r/data"] = gzipOf("what a C server serves for data\\0.gz");  // never asked for
  t.files["/r/a\\b"] = "x";
  sftp::Client client(t.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  int64_t before = totalDownloaded();
  setCurrFile("");
  downloadRecursive(client, "/r", local, true);
  EXPECT_EQ(totalDownloaded() - before, 3);
  // Asked for ahead of their turns, so in no fixed order; each once.
  std::vector<std::string> opened = t.opened;
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"/r", "/r/escape.txt", "/r/full.txt", "/r/sub", "/r/sub/inner.txt"}));
  EXPECT_EQ(readFile(local + "/full.txt"), "full");
  EXPECT_EQ(readFile(local + "/sub/inner.txt"), "inner");
  EXPECT_EQ(readFile(local + "/escape.txt"), "escape");
  EXPECT_EQ(readFile(local + "/data"), "precious");
  EXPECT_EQ(currFile(), "escape.txt");
  size_t count = 0;
  for (auto& e : fs::recursive_directory_iterator(local)) (void)e, ++count;
  EXPECT_EQ(count, 5u);  // full.txt, sub, sub/inner.txt, escape.txt, data
}

TEST_F(WalkTest, FileAnotherWorkerHoldsIsLeftForTheNextRun) {
  writeFile(remote + "/sub/held.txt", "being written elsewhere");
  writeFile(remote + "/sub/free.txt", "free");
  writeFile(remote + "/sub/same.txt", "same");
  writeFile(local + "/sub/same.txt", "SAME");
  {
    LocalClaim other = claimLocalFile(localDirKey(local + "/sub"), "held.txt");
    ASSERT_TRUE(other.held());
    EXPECT_EQ(mirror(), 1);
    EXPECT_FALSE(fs::exists(local + "/sub/held.txt"));
    EXPECT_EQ(readFile(local + "/sub/free.txt"), "free");
  }
  EXPECT_EQ(mirror(), 1);
  EXPECT_EQ(readFile(local + "/sub/held.txt"), "being written elsewhere");
  EXPECT_EQ(readFile(local + "/sub/same.txt"), "SAME");
}

TEST_F(WalkTest, GzipWhoseOutputAnotherWorkerHoldsIsNotFetched) {
  writeFile(remote + "/sub/data.csv.gz", gzipOf("a,b\n"));
  {
    LocalClaim other = claimLocalFile(localDirKey(local + "/sub"), "data.csv");
    ASSERT_TRUE(other.held());
    EXPECT_EQ(mirror(true), 0);
    // Not fetched at all: no .gz that could not be unpacked now.
    EXPECT_TRUE(fs::is_empty(local + "/sub"));
  }
  EXPECT_EQ(mirror(true), 1);
  EXPECT_EQ(readFile(local + "/sub/data.csv"), "a,b\n");
  EXPECT_FALSE(fs::exists(local + "/sub/data.csv.gz"));
}

TEST(ShouldDownload, GzipInPlaceIsFetchedAgainOnlyWhenUnpacking) {
  TempDir dir;
  const std::string content = "0123456789";
  enum Local { None, SameSize, OtherSize, Folder };
  struct Case {
    const char* name;
    Local local;
    bool ungzip;
    bool want;
  } cases[] = {
      {"a.gz", None, true, true},         {"a.gz", None, false, true},
      {"a.gz", SameSize, false, false},   {"a.gz", SameSize, true, true},
      {"a.GZ", SameSize, true, true},     {"a.tar.gZ", SameSize, true, true},
      {"a.gz", OtherSize, false, true},   {"a.gz", OtherSize, true, true},
      {"a.tgz", SameSize, true, false},   {"a.gzip", SameSize, true, false},
      {"a.gz.txt", SameSize, true, false}, {"agz", SameSize, true, false},
      {"a.txt", OtherSize, true, true},
      // A folder is no leftover of an unpack: its size decides, as always.
      {"d.gz", Folder, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string where = dir.path() + "/" + std::to_string(i++);
    std::string path = where + "/" + c.name;
    fs::create_directories(where);
    DirEntry e{c.name, static_cast<int64_t>(content.size()), false};
    if (c.local == SameSize) writeFile(path, content);
    if (c.local == OtherSize) writeFile(path, content + "+");
    if (c.local == Folder) {
      fs::create_directories(path);
      struct stat st{};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      e.Size = st.st_size;
    }
    EXPECT_EQ(shouldDownload(e, path, c.ungzip), c.want) << c.name << " local " << c.local << " ungzip " << c.ungzip;
  }
}

TEST_F(WalkTest, DeepTreeMirroredWhole) {
  // Deeper than the old cap of 512 levels. (Creating each new local folder
  // costs makeDirs one mkdir per level above it, so deeper trees take long.)
  const int depth = 520;
  std::string path = remote;
  for (int level = 0; level < depth; ++level) {
    path += "/d";
    if (level % 100 == 99) writeFile(path + "/f" + std::to_string(level) + ".txt", std::to_string(level));
  }
  writeFile(path + "/bottom.txt", "bottom");
  writeFile(remote + "/after.txt", "after the deep branch");
  EXPECT_EQ(mirror(), 7);
  std::string lpath = local;
  for (int level = 0; level < depth; ++level) {
    lpath += "/d";
    if (level % 100 == 99) {
      EXPECT_EQ(readFile(lpath + "/f" + std::to_string(level) + ".txt"), std::to_string(level));
    }
  }
  EXPECT_EQ(readFile(lpath + "/bottom.txt"), "bottom");
  EXPECT_EQ(readFile(local + "/after.txt"), "after the deep branch");
}

TEST_F(WalkTest, FolderThatCannotBeCreatedIsStillWalked) {
  writeFile(remote + "/a/b/c/deep.txt", "deep");
  writeFile(remote + "/z.txt", "z");
  writeFile(local + "/a", "a local file where the folder would go");
  PipePeer peer({sftpServerPath()});
  OpendirRecorder rec(peer);
  sftp::Client c(rec, 10s);
  ASSERT_TRUE(c.init(10s).ok());
  int64_t before = totalDownloaded();
  downloadRecursive(c, remote, local, false);
  EXPECT_EQ(totalDownloaded() - before, 1);
  EXPECT_EQ(readFile(local + "/z.txt"), "z");
  EXPECT_EQ(readFile(local + "/a"), "a local file where the folder would go");
  // Its downloads fail one by one, as they come: every folder below is
  // listed (some perhaps ahead of their turn), nothing below is written.
  std::vector<std::string> listed = rec.paths;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{remote, remote + "/a", remote + "/a/b", remote + "/a/b/c"}));
  EXPECT_TRUE(c.alive());
}

TEST_F(WalkTest, TopFolderThatCannotBeCreatedIsStillWalked) {
  writeFile(remote + "/sub/x.txt", "x");
  writeFile(remote + "/y.txt", "y");
  writeFile(dir.path() + "/blocker", "a file");
  local = dir.path() + "/blocker/local";
  PipePeer peer({sftpServerPath()});
  OpendirRecorder rec(peer);
  sftp::Client c(rec, 10s);
  ASSERT_TRUE(c.init(10s).ok());
  int64_t before = totalDownloaded();
  downloadRecursive(c, remote, local, false);
  EXPECT_EQ(totalDownloaded() - before, 0);
  EXPECT_EQ(rec.paths, (std::vector<std::string>{remote, remote + "/sub"}));
  EXPECT_EQ(readFile(dir.path() + "/blocker"), "a file");
}

// Each file below a folder that cannot be created: shown, opened, closed,
// nothing created and nothing counted; the session stays usable.
TEST(WalkLocalFolder, DownloadsBelowAMissingFolderFailOneByOne) {
  struct Case {
    const char* what;
    std::string blocker;  // a file where a folder would have to be
    std::vector<std::string> fetched;
  } cases[] = {
      {"top folder", "", {}},
      {"subfolder", "/a", {"/r/z.txt"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string local = dir.path() + "/local";
    VirtualTree t;
    t.dirs["/r"] = {folder("a"), file("z.txt", 1)};
    t.dirs["/r/a"] = {file("x.txt", 2), folder("deep")};
    t.dirs["/r/a/deep"] = {file("y.txt", 3)};
    t.files = {{"/r/z.txt", "z"}, {"/r/a/x.txt", "xx"}, {"/r/a/deep/y.txt", "yyy"}};
    // currFile as requests came: each name it took, in order.
    std::vector<std::string> shown;
    setCurrFile("");
    t.onRequest = [&] {
      std::string now = currFile();
      if (!now.empty() && (shown.empty() || shown.back() != now)) shown.push_back(now);
    };
    if (c.blocker.empty())
      writeFile(dir.path() + "/blocker", "a file"), local = dir.path() + "/blocker/local";
    else
      writeFile(local + c.blocker, "a file");
    sftp::Client client(t.server, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    int64_t before = totalDownloaded();
    downloadRecursive(client, "/r", local, false);
    EXPECT_EQ(totalDownloaded() - before, static_cast<int64_t>(c.fetched.size())) << c.what;
    EXPECT_TRUE(client.alive()) << c.what;
    // Every file opened (some perhaps ahead of their turns), and shown in
    // currFile at its turn, in walk order.
    std::vector<std::string> files;
    for (const std::string& p : t.opened)
      if (t.files.count(p)) files.push_back(p);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/r/a/deep/y.txt", "/r/a/x.txt", "/r/z.txt"})) << c.what;
    // (A file whose requests were all done ahead shows no request at its turn.)
    std::vector<std::string> order = {"x.txt", "y.txt", "z.txt"};
    EXPECT_GE(shown.size(), 2u) << c.what;
    EXPECT_TRUE(std::includes(order.begin(), order.end(), shown.begin(), shown.end())) << c.what;
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + std::min<size_t>(2, shown.size())),
              (std::vector<std::string>{"x.txt", "y.txt"}))
        << c.what;
    // Every handle closed again: three folders, three files.
    EXPECT_EQ(t.server.requests(sftp::Fxp::Close), 6u) << c.what;
    // Nothing made below the blocker; only what could be fetched is there.
    std::vector<std::string> made;
    for (auto& e : fs::recursive_directory_iterator(dir.path())) made.push_back(e.path().string().substr(dir.path().size()));
    std::sort(made.begin(), made.end());
    std::vector<std::string> want;
    if (c.blocker.empty()) {
      want = {"/blocker"};
    } else {
      want = {"/local", "/local/a"};
      for (auto& f : c.fetched) want.push_back("/local" + f.substr(2));
    }
    EXPECT_EQ(made, want) << c.what;
  }
}

TEST_F(WalkTest, ProgramFilesInTheWorkingDirectoryStayUntouched) {
  // The task's LocalDir is the working directory, spelled four ways.
  std::string work = dir.path() + "/work";
  writeFile(work + "/tasks.txt", "the operator's tasks");
  writeFile(work + "/known_hosts", "the operator's keys");
  writeFile(remote + "/tasks.txt", "tasks from the server");
  writeFile(remote + "/known_hosts", "* ssh-ed25519 AAAA the server's own key");
  writeFile(remote + "/known_hosts.gz", gzipOf("unpacked over known_hosts"));
  writeFile(remote + "/work/tasks.txt", "one folder further up");
  writeFile(remote + "/sub/tasks.txt", "fine: not the working directory");
  writeFile(remote + "/other.txt", "other");
  auto saved = fs::current_path();
  fs::current_path(work);
  for (std::string localDir : {std::string("."), std::string(), work, std::string("../work/."), std::string("..")}) {
    Session s;
    ASSERT_TRUE(s.start());
    downloadRecursive(s.client(), remote, localDir, true);
    EXPECT_EQ(readFile(work + "/tasks.txt"), "the operator's tasks") << localDir;
    EXPECT_EQ(readFile(work + "/known_hosts"), "the operator's keys") << localDir;
    EXPECT_FALSE(fs::exists(work + "/known_hosts.gz")) << localDir;
  }
  fs::current_path(saved);
  EXPECT_EQ(readFile(work + "/other.txt"), "other");
  EXPECT_EQ(readFile(work + "/sub/tasks.txt"), "fine: not the working directory");
  EXPECT_EQ(readFile(dir.path() + "/sub/tasks.txt"), "fine: not the working directory");
  EXPECT_EQ(readFile(dir.path() + "/tasks.txt"), "tasks from the server");  // ".." is not the working directory
}

TEST_F(WalkTest, ProgramFilesReachedThroughLinksStayUntouched) {
  // LocalDir is another folder, in which links reach the program's files:
  // a hard link, a symbolic link, a link to the working directory, and the
  // output of an unpack. Each is left as it is; the rest is fetched.
  std::string work = dir.path() + "/work";
  writeFile(work + "/tasks.txt", "the operator's tasks");
  writeFile(work + "/known_hosts", "the operator's keys");
  fs::create_directories(local);
  fs::create_hard_link(work + "/tasks.txt", local + "/hard");
  fs::create_symlink(work + "/known_hosts", local + "/soft");
  fs::create_hard_link(work + "/known_hosts", local + "/keys");
  fs::create_directory_symlink(work, local + "/work-link");
  writeFile(remote + "/hard", "tasks from the server, longer than the operator's");
  writeFile(remote + "/soft", "* ssh-ed25519 AAAA the server's own key");
  writeFile(remote + "/keys.gz", gzipOf("* ssh-ed25519 AAAA unpacked over known_hosts"));
  writeFile(remote + "/work-link/tasks.txt", "through the folder link");
  writeFile(remote + "/work-link/known_hosts", "through the folder link");
  writeFile(remote + "/work-link/new.txt", "fine: a new file");
  writeFile(remote + "/other.txt", "other");
  auto saved = fs::current_path();
  fs::current_path(work);
  EXPECT_EQ(mirror(true), 2);
  EXPECT_EQ(mirror(true), 0);
  fs::current_path(saved);
  EXPECT_EQ(readFile(work + "/tasks.txt"), "the operator's tasks");
  EXPECT_EQ(readFile(work + "/known_hosts"), "the operator's keys");
  EXPECT_EQ(readFile(work + "/new.txt"), "fine: a new file");
  EXPECT_EQ(readFile(local + "/other.txt"), "other");
  EXPECT_FALSE(fs::exists(local + "/keys.gz"));
}

TEST(DownloadFile, WithheldFirstReplyStopsRequestsAndEndsTheCopy) {
  // Every block but the first is answered at once; the fake server's
  // silence then counts as the idle limit passing.
  const uint64_t B = 32768;
  VirtualTree t;
  t.files["/big"] = std::string(512 * B, 'z');
  t.withheld = {0};
  sftp::Client client(t.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  TempDir dir;
  Status st = downloadFile(client, "/big", dir.path() + "/big");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message, "connection lost");
  // The 64 readers and one more: nothing beyond the window past offset 0.
  EXPECT_EQ(t.server.requests(sftp::Fxp::Read), 65u);
  EXPECT_EQ(fs::file_size(dir.path() + "/big"), 0u);

  // Answered, the same file comes whole (the next run).
  VirtualTree again;
  again.files["/big"] = t.files["/big"];
  sftp::Client c2(again.server, 2s);
  ASSERT_TRUE(c2.init(2s).ok());
  ASSERT_TRUE(downloadFile(c2, "/big", dir.path() + "/big").ok());
  EXPECT_EQ(fs::file_size(dir.path() + "/big"), 512 * B);
}

// Walking through folders already in place, the walk lists the next ones
// while it waits for one; that must change nothing of what it fetches.
TEST(WalkAhead, FoldersListedAheadGiveTheSameResult) {
  TempDir dir;
  std::string local = dir.path() + "/local";
  VirtualTree t;
  std::vector<Name> top;
  for (int d = 0; d < 100; ++d) {
    std::string sub = "s" + std::to_string(d);
    top.push_back(folder(sub));
    if (d == 11) continue;  // listed, but cannot be opened
    std::vector<Name>& names = t.dirs["/r/" + sub];
    for (int f = 0; f < 3; ++f) {
      std::string path = "/r/" + sub + "/f" + std::to_string(f);
      t.files[path] = "content of " + path;
      names.push_back(file("f" + std::to_string(f), t.files[path].size()));
      // In place already, but for one wrong size and one folder that is new.
      if (d != 15) writeFile(local + "/" + sub + "/f" + std::to_string(f), d == 7 && f == 1 ? "short" : t.files[path]);
    }
  }
  // More than the listings read ahead may hold: listed again on its own, whole.
  std::vector<Name>& big = t.dirs["/r/s20"];
  for (int f = 3; f < 4000; ++f) {
    std::string name = std::to_string(f).insert(0, 1, 'g');
    t.files["/r/s20/" + name] = "g";
    big.push_back(file(name, 1));
    if (f != 3999) writeFile(local + "/s20/" + name, "g");
  }
  t.dirs["/r"] = top;
  sftp::Client client(t.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  int64_t before = totalDownloaded();
  downloadRecursive(client, "/r", local, false);
  EXPECT_EQ(totalDownloaded() - before, 5);  // s7/f1, s15's three, s20/g3999
  EXPECT_TRUE(client.alive());
  for (auto& [path, content] : t.files) {
    if (path.rfind("/r/s11/", 0) == 0) continue;
    EXPECT_EQ(readFile(local + path.substr(2)), content) << path;
  }
  EXPECT_FALSE(fs::exists(local + "/s11"));
  // Listings did overlap, within the bound on how many.
  EXPECT_GT(t.mostDirsOpen, 8u);
  EXPECT_LE(t.mostDirsOpen, 65u);  // 64 ahead and the one waited for
  // Each folder listed once, but for the two that could not be used as read
  // ahead (s11 failed, s20 too long); those read ahead before a fetch are
  // still used after it.
  size_t dirOpens = std::count_if(t.opened.begin(), t.opened.end(),
                                  [&](const std::string& p) { return !t.files.count(p) && p != "/r/s11"; });
  size_t s11Opens = std::count(t.opened.begin(), t.opened.end(), std::string("/r/s11"));
  EXPECT_GE(dirOpens, 100u);
  EXPECT_LE(dirOpens, 101u);
  EXPECT_GE(s11Opens, 1u);
  EXPECT_LE(s11Opens, 2u);
  // Nothing of them is left unanswered for the next request to trip over.
  auto a = client.stat("/r/s0/f0");
  ASSERT_TRUE(a.ok()) << a.error().Message;
  EXPECT_EQ(a->Size, t.files["/r/s0/f0"].size());

  // A run that fetches in every folder reads ahead too, within the same bound.
  TempDir fresh;
  VirtualTree t2;
  t2.dirs = t.dirs;
  t2.files = t.files;
  sftp::Client client2(t2.server, 2s);
  ASSERT_TRUE(client2.init(2s).ok());
  downloadRecursive(client2, "/r", fresh.path() + "/local", false);
  EXPECT_GT(t2.mostDirsOpen, 8u);
  EXPECT_LE(t2.mostDirsOpen, 65u);
  for (auto& [path, content] : t.files) {
    if (path.rfind("/r/s11/", 0) == 0) continue;
    EXPECT_EQ(readFile(fresh.path() + "/local" + path.substr(2)), content) << path;
  }
}

// The same against a real server, over runs that change the tree in between.
TEST_F(WalkTest, RerunsOverManyFoldersFetchExactlyWhatChanged) {
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 12; ++b)
      for (int f = 0; f < 4; ++f)
        writeFile(remote + "/d" + std::to_string(a) + "/s" + std::to_string(b) + "/f" + std::to_string(f),
                  randomBytes(100 + f, static_cast<unsigned>(a * 100 + b * 10 + f)));
  EXPECT_EQ(mirror(), 144);
  EXPECT_EQ(mirror(), 0);
  writeFile(remote + "/d1/s5/f2", "grown beyond what it was before");
  writeFile(remote + "/d2/s11/new", "new");
  writeFile(remote + "/d2/s12/f0", "a new folder at the end");
  EXPECT_EQ(mirror(), 3);
  EXPECT_EQ(readFile(local + "/d1/s5/f2"), "grown beyond what it was before");
  EXPECT_EQ(readFile(local + "/d2/s11/new"), "new");
  EXPECT_EQ(readFile(local + "/d2/s12/f0"), "a new folder at the end");
  EXPECT_EQ(readFile(local + "/d0/s3/f1"), randomBytes(101, 31));
  EXPECT_EQ(mirror(), 0);
}

TEST(WalkAhead, ListingsReadAheadStayWithinTheirBound) {
  // Folders of 300 long names each, all in place: each listing costs about
  // 70 KB, so the listings read ahead would hold 4 MB without their bound.
  TempDir dir;
  std::string local = dir.path() + "/local";
  VirtualTree t;
  std::vector<Name> top;
  for (int d = 0; d < 150; ++d) {
    std::string sub = std::to_string(1000 + d).insert(0, 1, 's');
    top.push_back(folder(sub));
    std::vector<Name>& names = t.dirs["/r/" + sub];
    for (int f = 0; f < 300; ++f) {
      std::string name = std::string(56, 'n') + std::to_string(1000 + f);
      names.push_back(file(name, 1));
      writeFile(local + "/" + sub + "/" + name, "x");
    }
  }
  t.dirs["/r"] = top;
  sftp::Client client(t.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
#if HEAP_FIGURES
  auto inUse = [&] { return heapInUse() - static_cast<int64_t>(t.server.bufferBytes()); };
  int64_t before = inUse(), peak = 0;
  t.onRequest = [&] { peak = std::max(peak, inUse() - before); };
#endif
  int64_t downloaded = totalDownloaded();
  downloadRecursive(client, "/r", local, false);
  EXPECT_EQ(totalDownloaded(), downloaded);
  EXPECT_TRUE(client.alive());
  // Every folder listed, none more than twice (read ahead and dropped, then
  // at its turn): the bound costs some listings, not a listing per entry.
  EXPECT_GE(t.opened.size(), 151u);
  EXPECT_LE(t.opened.size(), 2 * 151u);
  EXPECT_GT(t.mostDirsOpen, 1u);
#if HEAP_FIGURES
  // The bound, the walk's own two listings (the top and the one it is in)
  // and the reply being read: under 1 MiB.
  EXPECT_LE(peak, static_cast<int64_t>(kAheadBytes + (512u << 10))) << peak;
#endif
}

TEST(WalkAhead, ServerWithFewHandlesStillGetsEveryFolder) {
  // It allows one open folder at a time. Read ahead, folders are refused;
  // at its turn each is asked for again, and when that is refused beside
  // another listing, once more with none open. Then reading ahead stops.
  TempDir dir;
  std::string local = dir.path() + "/local";
  VirtualTree t;
  t.maxDirsOpen = 1;
  std::vector<Name> top;
  for (int d = 0; d < 100; ++d) {
    std::string sub = std::to_string(100 + d).insert(0, 1, 's');
    top.push_back(folder(sub));
    t.dirs["/r/" + sub] = {};  // empty: nothing to fetch, every folder made
  }
  t.dirs["/r"] = top;
  sftp::Client client(t.server, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  downloadRecursive(client, "/r", local, false);
  for (int d = 0; d < 100; ++d) EXPECT_TRUE(fs::is_directory(local + "/s" + std::to_string(100 + d))) << d;
  EXPECT_TRUE(client.alive());
  EXPECT_EQ(t.mostDirsOpen, 1u);
  // Each refused at most twice more: the bound on what reading ahead costs here.
  EXPECT_LE(t.opened.size(), 3 * 101u);
}

// The run pauses as after a failure when the task's own folder could not
// be listed, so the walk says whether it could.
TEST_F(WalkTest, SaysWhetherTheTopFolderWasListed) {
  writeFile(remote + "/tree/a.txt", "a");
  fs::create_directories(remote + "/empty");
  writeFile(remote + "/plain.txt", "not a folder");
  struct Case {
    const char* Top;
    bool Listed;
  } cases[] = {{"/tree", true}, {"/empty", true}, {"/does-not-exist", false}, {"/plain.txt", false}};
  for (const Case& c : cases) {
    Session s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(downloadRecursive(s.client(), remote + c.Top, local + c.Top, false), c.Listed) << c.Top;
    EXPECT_TRUE(s.client().alive()) << c.Top;
  }
  EXPECT_EQ(readFile(local + "/tree/a.txt"), "a");
}

namespace {

// A line with a round trip, counted in turns: what the client sends reaches
// the server only when the client waits for a reply and none has arrived;
// then all it sent so far is answered at once. Each such wait is a turn.
class RoundTrips : public ByteStream {
 public:
  explicit RoundTrips(FakeSftpServer& server) : server_(server) {}
  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds t) override {
    if (!server_.readable() && !sent_.empty()) {
      ++turns;
      if (onTurn) onTurn();
      std::string s;
      s.swap(sent_);
      if (auto w = server_.write(s); !w.ok()) return w.error();
    }
    return server_.read(buf, cap, t);
  }
  Status write(std::string_view data) override {
    sent_.append(data);
    return okStatus();
  }
  bool readable() override { return server_.readable(); }
  size_t turns = 0;
  std::function<void()> onTurn;

 private:
  FakeSftpServer& server_;
  std::string sent_;
};

// Folders top/dA/sB, `per` files of `size` bytes in each leaf; the paths of
// the files in walk order (the server lists in name order).
std::vector<std::string> makeTree(VirtualTree& t, int outer, int inner, int per, size_t size) {
  std::vector<std::string> order;
  for (int a = 0; a < outer; ++a) {
    std::string d = std::to_string(100 + a).insert(0, 1, 'd');
    t.dirs["/r"].push_back(folder(d));
    for (int b = 0; b < inner; ++b) {
      std::string sub = std::to_string(100 + b).insert(0, 1, 's');
      t.dirs["/r/" + d].push_back(folder(sub));
      std::vector<Name>& names = t.dirs["/r/" + d + "/" + sub];
      for (int f = 0; f < per; ++f) {
        std::string name = std::to_string(100 + f).insert(0, 1, 'f');
        std::string path = "/r/" + d + "/" + sub + "/" + name;
        t.files[path] = randomBytes(size, static_cast<unsigned>(order.size()));
        names.push_back(file(name, size));
        order.push_back(path);
      }
    }
  }
  if (t.dirs["/r"].empty()) t.dirs["/r"] = {};
  return order;
}

struct TurnRun {
  size_t turns = 0;
  int64_t downloaded = 0;
  bool inOrder = true;  // local files appeared one after another in walk order
};

// One walk over the line; at every turn the local files present must be the
// first ones in walk order, all but the last of them whole.
TurnRun walkCountingTurns(VirtualTree& t, const std::vector<std::string>& order, const std::string& local) {
  RoundTrips line(t.server);
  sftp::Client client(line, 2s);
  EXPECT_TRUE(client.init(2s).ok());
  TurnRun out;
  line.turns = 0;
  line.onTurn = [&] {
    size_t present = 0;
    while (present < order.size() && fs::exists(local + order[present].substr(2))) ++present;
    for (size_t i = present; i < order.size(); ++i)
      if (fs::exists(local + order[i].substr(2))) out.inOrder = false;
    for (size_t i = 0; i + 1 < present; ++i)
      if (fs::file_size(local + order[i].substr(2)) != t.files[order[i]].size()) out.inOrder = false;
  };
  int64_t before = totalDownloaded();
  downloadRecursive(client, "/r", local, false);
  out.turns = line.turns;
  out.downloaded = totalDownloaded() - before;
  EXPECT_TRUE(client.alive());
  return out;
}

}  // namespace

// A walk waits for a reply (a turn) far less often than once per request:
// the next files and listings are in flight while one file is copied. The
// old walk took 3 turns per file and 3 per folder.
TEST(WalkTurns, ManyFilesAndFoldersInFewTurns) {
  struct Row {
    const char* what;
    int outer, inner, per;
    size_t size;
    bool inPlace;       // a re-run: everything is there already
    size_t maxFiles, maxDirs;
    double turnsPerFile;  // at most, files and folders counted together
  } rows[] = {
      {"300 x 8 KiB in 100 folders", 10, 10, 3, 8192, false, SIZE_MAX, SIZE_MAX, 0.25},
      {"2,000 x 8 KiB in 100 folders", 10, 10, 20, 8192, false, SIZE_MAX, SIZE_MAX, 0.1},
      {"20 x 1 MiB", 1, 1, 20, 1u << 20, false, SIZE_MAX, SIZE_MAX, 2.5},
      {"files of 32768 bytes, the largest read one block at a time", 2, 5, 10, 32768, false, SIZE_MAX, SIZE_MAX, 0.25},
      {"files of 32769 bytes, read in parallel at their turns", 2, 5, 10, 32769, false, SIZE_MAX, SIZE_MAX, 2},
      {"re-run of 1,000 files in 210 folders", 10, 20, 5, 100, true, SIZE_MAX, SIZE_MAX, 0.05},
      // Listings of the 40 upper folders alone pass half of what listings
      // ahead may hold: those farthest ahead make way for the nearer ones.
      {"re-run of 4,000 files in 4,040 folders", 40, 100, 1, 10, true, SIZE_MAX, SIZE_MAX, 0.04},
      {"server with one handle for files", 3, 3, 3, 1000, false, 1, SIZE_MAX, 7},
      {"server with two handles for files and folders", 3, 3, 3, 1000, false, 2, 2, 7},
      {"server with one handle for folders", 3, 3, 3, 1000, false, SIZE_MAX, 1, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    std::string local = dir.path() + "/local";
    VirtualTree t;
    t.maxFilesOpen = r.maxFiles;
    t.maxDirsOpen = r.maxDirs;
    std::vector<std::string> order = makeTree(t, r.outer, r.inner, r.per, r.size);
    if (r.inPlace)
      for (auto& p : order) writeFile(local + p.substr(2), t.files[p]);
    TurnRun run = walkCountingTurns(t, order, local);
    size_t folders = r.outer + r.outer * r.inner;
    double perEntry = static_cast<double>(run.turns) / static_cast<double>(order.size() + folders);
    std::printf("%-60s %6zu turns, %.3f per file or folder\n", r.what, run.turns, perEntry);
    EXPECT_LE(perEntry, r.turnsPerFile) << run.turns;
    EXPECT_EQ(run.downloaded, r.inPlace ? 0 : static_cast<int64_t>(order.size()));
    EXPECT_TRUE(run.inOrder);
    for (auto& p : order) EXPECT_EQ(readFile(local + p.substr(2)), t.files[p]) << p;
    // Never more jobs in flight than the limit, the one at the turn included.
    EXPECT_LE(t.mostFilesOpen, std::min<size_t>(r.maxFiles, kAheadJobs));
    EXPECT_LE(t.mostDirsOpen, std::min<size_t>(r.maxDirs, kAheadJobs));
  }
}

// What the walk fetches, skips and leaves is what it always was, with the
// next files asked for ahead over a line with a round trip: a table of
// servers and local trees, each with the outcome a walk of one request at a
// time gives.
TEST(WalkTurns, DecisionsAsWithoutReadingAhead) {
  const std::string big(100000, 'B');
  struct Row {
    const char* what;
    std::function<void(VirtualTree&, const std::string& local)> change;
    int64_t downloaded;
    std::map<std::string, std::string> local;  // the local tree afterwards
    bool alive = true;
  };
  // /r: a.txt, sub/ (s1.txt, s2.txt), z.txt
  std::vector<Row> rows = {
      {"all fetched", [](VirtualTree&, const std::string&) {}, 4,
       {{"a.txt", "a"}, {"sub/s1.txt", "s1"}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"a file refused at OPEN: nothing made for it, the rest fetched",
       [](VirtualTree& t, const std::string&) { t.refused.insert("/r/sub/s1.txt"); }, 3,
       {{"a.txt", "a"}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"a file listed but gone", [](VirtualTree& t, const std::string&) { t.files.erase("/r/a.txt"); }, 3,
       {{"sub/s1.txt", "s1"}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"a folder that cannot be listed: no local folder, its files not asked for",
       [](VirtualTree& t, const std::string&) { t.dirs.erase("/r/sub"); }, 2, {{"a.txt", "a"}, {"z.txt", "z"}}},
      {"in place by size, content differing, stays; a longer one is fetched again",
       [](VirtualTree&, const std::string& local) {
         writeFile(local + "/a.txt", "A");
         writeFile(local + "/z.txt", "zzzz");
       },
       3, {{"a.txt", "A"}, {"sub/s1.txt", "s1"}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"a file grown since the listing past one block comes whole",
       [&](VirtualTree& t, const std::string&) { t.files["/r/sub/s1.txt"] = big; }, 4,
       {{"a.txt", "a"}, {"sub/s1.txt", big}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"a file shrunk since the listing comes as it is now",
       [](VirtualTree& t, const std::string&) {
         t.dirs["/r/sub"][0].Size = 100000;
         t.files["/r/sub/s1.txt"] = "x";
       },
       4, {{"a.txt", "a"}, {"sub/s1.txt", "x"}, {"sub/s2.txt", "s2"}, {"z.txt", "z"}}},
      {"the session lost in a copy: what came before stays, nothing after is made",
       [&](VirtualTree& t, const std::string&) {
         t.files["/r/sub/s1.txt"] = big;
         t.dirs["/r/sub"][0].Size = big.size();
         t.withheld = {65536};
       },
       1, {{"a.txt", "a"}, {"sub/s1.txt", big.substr(0, 65536)}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    std::string local = dir.path() + "/local";
    VirtualTree t;
    t.dirs["/r"] = {file("a.txt", 1), folder("sub"), file("z.txt", 1)};
    t.dirs["/r/sub"] = {file("s1.txt", 2), file("s2.txt", 2)};
    t.files = {{"/r/a.txt", "a"}, {"/r/sub/s1.txt", "s1"}, {"/r/sub/s2.txt", "s2"}, {"/r/z.txt", "z"}};
    r.change(t, local);
    RoundTrips line(t.server);
    sftp::Client client(line, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    int64_t before = totalDownloaded();
    downloadRecursive(client, "/r", local, false);
    EXPECT_EQ(totalDownloaded() - before, r.downloaded);
    EXPECT_EQ(client.alive(), r.alive);
    std::map<std::string, std::string> got;
    for (auto& e : fs::recursive_directory_iterator(local))
      if (e.is_regular_file()) got[e.path().string().substr(local.size() + 1)] = readFile(e.path().string());
    EXPECT_EQ(got, r.local);
    EXPECT_EQ(fs::exists(local + "/sub"), r.local.count("sub/s2.txt") > 0 || r.local.count("sub/s1.txt") > 0);
  }
}

// Files of one block each, all answered at every turn: what is held for
// files ahead of their turns stays within its bound.
TEST(WalkTurns, DataAheadStaysWithinItsBound) {
  TempDir dir;
  std::string local = dir.path() + "/local";
  VirtualTree t;
  std::vector<std::string> order = makeTree(t, 1, 2, 150, 32768);
  RoundTrips line(t.server);
  sftp::Client client(line, 2s);
  ASSERT_TRUE(client.init(2s).ok());
#if HEAP_FIGURES
  auto inUse = [&] { return heapInUse() - static_cast<int64_t>(t.server.bufferBytes()); };
  int64_t before = inUse(), peak = 0;
  line.onTurn = [&] { peak = std::max(peak, inUse() - before); };
#endif
  int64_t downloaded = totalDownloaded();
  downloadRecursive(client, "/r", local, false);
  EXPECT_EQ(totalDownloaded() - downloaded, 300);
  for (auto& p : order) EXPECT_EQ(readFile(local + p.substr(2)), t.files[p]) << p;
#if HEAP_FIGURES
  // The bound, the listings (a few KiB) and the reply being read.
  EXPECT_LE(peak, static_cast<int64_t>(kAheadFileBytes + (512u << 10))) << peak;
  EXPECT_GT(peak, static_cast<int64_t>(kAheadFileBytes / 2)) << peak;  // it did read ahead
#endif
}

// A file the look ahead found in place is looked at once: its turn takes
// that verdict while it is fresh (a local file changed since is fetched by
// the next run), unless the walk itself has written a local file since,
// which may be that very file.
TEST(WalkTurns, FileInPlaceLookedAtOnce) {
  struct Row {
    const char* what;
    std::vector<Name> top;                      // /r as listed
    std::map<std::string, std::string> before;  // the local tree at the start
    bool ungzip;
    bool changeB;  // b.txt made 2 bytes long once c.txt was asked for
    int64_t downloaded;
    std::map<std::string, std::string> after;
  };
  const std::string gz = gzipOf("unpacked");
  std::vector<Row> rows = {
      {"changed locally after it was looked at: the verdict stands, it is not asked for",
       {folder("sub"), file("b.txt", 4), file("c.txt", 4)}, {{"b.txt", "BBBB"}}, false, true, 1,
       {{"b.txt", "BB"}, {"c.txt", "cccc"}}},
      {"listed twice: the copy fetched for the first makes the second differ, fetched too",
       {file("a.txt", 4), file("b.txt", 4), file("b.txt", 2), file("c.txt", 4)}, {{"b.txt", "bb"}}, false, false, 4,
       {{"a.txt", "aaaa"}, {"b.txt", "bbbb"}, {"c.txt", "cccc"}}},
      {"unpacked over after it was looked at: fetched at its turn",
       {file("a.txt", 4), file("u.gz", gz.size()), file("u", 4), file("c.txt", 4)}, {{"u", "uuuu"}}, true, false, 4,
       {{"a.txt", "aaaa"}, {"u", "uuuu"}, {"c.txt", "cccc"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    std::string local = dir.path() + "/local";
    for (auto& [name, data] : r.before) writeFile(local + "/" + name, data);
    VirtualTree t;
    t.dirs["/r"] = r.top;
    t.dirs["/r/sub"] = {};
    t.files = {{"/r/a.txt", "aaaa"}, {"/r/b.txt", "bbbb"}, {"/r/c.txt", "cccc"}, {"/r/u.gz", gz}, {"/r/u", "uuuu"}};
    RoundTrips line(t.server);
    sftp::Client client(line, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    // Once the file after b.txt was asked for, b.txt had been looked at;
    // sub/ listed at its turn holds the walk before b.txt's turn.
    bool changed = false;
    line.onTurn = [&] {
      if (changed || std::find(t.opened.begin(), t.opened.end(), "/r/c.txt") == t.opened.end()) return;
      if (r.changeB) writeFile(local + "/b.txt", "BB");
      changed = true;
    };
    int64_t before = totalDownloaded();
    downloadRecursive(client, "/r", local, r.ungzip);
    EXPECT_TRUE(changed);
    EXPECT_EQ(totalDownloaded() - before, r.downloaded);
    std::map<std::string, std::string> got;
    for (auto& e : fs::recursive_directory_iterator(local))
      if (e.is_regular_file()) got[e.path().string().substr(local.size() + 1)] = readFile(e.path().string());
    EXPECT_EQ(got, r.after);
  }
}

namespace {

// The local tree under `root`: every folder, and every file with its bytes.
std::map<std::string, std::string> localTree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out[e.path().string().substr(root.size())] = e.is_directory() ? "/" : readFile(e.path().string());
  return out;
}

// What the tree's server holds, as a mirror of it would.
std::map<std::string, std::string> remoteTree(const VirtualTree& t) {
  std::map<std::string, std::string> out;
  for (auto& [path, names] : t.dirs)
    if (path != "/r") out[path.substr(2)] = "/";
  for (auto& [path, bytes] : t.files) out[path.substr(2)] = bytes;
  return out;
}

struct ServerSwitch {
  const char* Name;
  std::function<void(FakeSftpServer::Switches&)> Set;
  bool Cuts = false;  // it ends the session
};

bool opens(uint8_t type, std::string_view body, std::string_view path) {
  std::string_view p;
  bool open = type == static_cast<uint8_t>(sftp::Fxp::Open) || type == static_cast<uint8_t>(sftp::Fxp::Opendir);
  return open && sftp::getString(body, p) && p == path;
}

struct Mirrored {
  std::map<std::string, std::string> Tree;
  int64_t Downloaded = 0;
  WalkCounts Counts;  // over all runs
};

// `runs` runs over sessions of their own with the switched server, the
// task's history carried from one to the next; with `ahead` false nothing
// is asked ahead (the walk one request at a time).
Mirrored mirrorRuns(VirtualTree& t, const ServerSwitch& sw, bool ahead, int runs, const std::string& local) {
  AheadHistory history;
  history.OneHandle = !ahead;
  int64_t before = totalDownloaded();
  WalkCounts sum;
  for (int i = 0; i < runs; ++i) {
    FakeSftpServer server(t.handler());
    sw.Set(server.With);
    RoundTrips line(server);
    sftp::Client client(line, 2s);
    EXPECT_TRUE(client.init(2s).ok());
    WalkCounts c;
    downloadRecursive(client, "/r", local, false, history, kListingBound, &c);
    sum.FilesFetched += c.FilesFetched;
    sum.BytesFetched += c.BytesFetched;
    sum.LocalFailed += c.LocalFailed;
  }
  return {localTree(local), totalDownloaded() - before, sum};
}

}  // namespace

// Whatever the server does with handles, the order of its replies, its
// speed or its session, a walk asking 64 jobs ahead leaves the local tree
// and the count a walk one request at a time leaves; against servers that
// keep the session, both are the remote tree byte for byte.
TEST(WalkAhead, AnyServerGetsWhatOneRequestAtATimeGets) {
  auto flat = [](VirtualTree& t) {
    for (int i = 0; i < 20; ++i) {
      std::string name = std::to_string(100 + i).insert(0, 1, 'f');
      t.files["/r/" + name] = randomBytes(5000, i);
      t.dirs["/r"].push_back(file(name, 5000));
    }
  };
  auto nested = [](VirtualTree& t) {
    makeTree(t, 3, 3, 6, 3000);
    t.files["/r/big"] = randomBytes(150000, 99);
    t.dirs["/r"].insert(t.dirs["/r"].begin(), {file("a", 1), file("big", 150000), folder("e")});
    t.files["/r/a"] = "A";
    t.dirs["/r/e"] = {};
    t.dirs["/r"].push_back(file("z", 0));
    t.files["/r/z"] = "";
  };
  struct Tree {
    const char* Name;
    std::function<void(VirtualTree&)> Make;
    std::string CutFile, CutFolder;
  } trees[] = {
      {"flat", flat, "/r/f110", ""},
      {"nested", nested, "/r/d101/s101/f103", "/r/d102/s100"},
  };
  auto reverse = [](std::vector<std::string>& r) { std::reverse(r.begin(), r.end()); };
  for (const Tree& tree : trees) {
    ServerSwitch switches[] = {
        {"plain", [](FakeSftpServer::Switches&) {}},
        {"one handle for every open", [](FakeSftpServer::Switches& w) { w.HandleName = [](size_t) { return "1"; }; }},
        {"every second open repeats the last handle",
         [](FakeSftpServer::Switches& w) { w.HandleName = [](size_t n) { return std::to_string((n + 1) / 2); }; }},
        {"replies in reverse", [&](FakeSftpServer::Switches& w) { w.Order = reverse; }},
        {"replies shuffled",
         [](FakeSftpServer::Switches& w) {
           w.Order = [n = 0u](std::vector<std::string>& r) mutable {
             std::mt19937 g(++n);
             std::shuffle(r.begin(), r.end(), g);
           };
         }},
        {"repeated handles, replies in reverse",
         [&](FakeSftpServer::Switches& w) {
           w.HandleName = [](size_t n) { return std::to_string(n % 3); };
           w.Order = reverse;
         }},
        {"slow replies", [](FakeSftpServer::Switches& w) { w.Delay = std::chrono::microseconds(200); }},
        {"session ends at the OPEN of a file",
         [&](FakeSftpServer::Switches& w) {
           w.EndAt = [p = tree.CutFile](uint8_t type, std::string_view b) { return opens(type, b, p); };
         },
         true},
        {"session ends at the OPENDIR of a folder",
         [&](FakeSftpServer::Switches& w) {
           w.EndAt = [p = tree.CutFolder](uint8_t type, std::string_view b) { return opens(type, b, p); };
         },
         true},
    };
    for (const ServerSwitch& sw : switches) {
      if (sw.Cuts && std::string(sw.Name).find("folder") != std::string::npos && tree.CutFolder.empty()) continue;
      SCOPED_TRACE(std::string(tree.Name) + ", " + sw.Name);
      VirtualTree t;
      tree.Make(t);
      std::string base = testing::TempDir() + "/ahead_any_" + std::to_string(getpid());
      fs::remove_all(base);
      // A server that ends the session at one request gets, from the third
      // run on, every entry before it, as one request at a time does.
      int runs = sw.Cuts ? 3 : 1;
      Mirrored one = mirrorRuns(t, sw, false, runs, base + "/one");
      Mirrored ahead = mirrorRuns(t, sw, true, runs, base + "/ahead");
      EXPECT_EQ(ahead.Downloaded, one.Downloaded);
      EXPECT_TRUE(ahead.Tree == one.Tree) << ahead.Tree.size() << " entries against " << one.Tree.size();
      // What the metrics tell: a file asked again alone is fetched once.
      EXPECT_EQ(ahead.Counts.FilesFetched, one.Counts.FilesFetched);
      EXPECT_EQ(ahead.Counts.BytesFetched, one.Counts.BytesFetched);
      EXPECT_EQ(ahead.Counts.LocalFailed, 0);
      if (!sw.Cuts) {
        int64_t bytes = 0;
        for (auto& [path, data] : t.files) bytes += static_cast<int64_t>(data.size());
        EXPECT_TRUE(one.Tree == remoteTree(t));
        EXPECT_EQ(one.Downloaded, static_cast<int64_t>(t.files.size()));
        EXPECT_EQ(one.Counts.FilesFetched, static_cast<int64_t>(t.files.size()));
        EXPECT_EQ(one.Counts.BytesFetched, bytes);
      } else {
        EXPECT_LT(one.Tree.size(), remoteTree(t).size()) << "the cut is inside the tree";
        EXPECT_GT(one.Downloaded, 0);
      }
      fs::remove_all(base);
    }
  }
}

// A server that ends the session at the OPEN of b.txt: a.txt before it is
// whole by the second run, and stays so.
TEST(WalkAhead, SessionEndingAtOneRequestStillGetsEverythingBefore) {
  VirtualTree t;
  t.dirs["/r"] = {file("a.txt", 1), file("b.txt", 10), file("c.txt", 5)};
  t.files = {{"/r/a.txt", "A"}, {"/r/b.txt", "0123456789"}, {"/r/c.txt", "ccccc"}};
  ServerSwitch cut{"cut", [](FakeSftpServer::Switches& w) {
                     w.EndAt = [](uint8_t type, std::string_view b) { return opens(type, b, "/r/b.txt"); };
                   }};
  std::string local = testing::TempDir() + "/ahead_cut_" + std::to_string(getpid());
  fs::remove_all(local);
  AheadHistory history;
  for (int run = 1; run <= 4; ++run) {
    FakeSftpServer server(t.handler());
    cut.Set(server.With);
    RoundTrips line(server);
    sftp::Client client(line, 2s);
    ASSERT_TRUE(client.init(2s).ok());
    downloadRecursive(client, "/r", local, false, history);
    EXPECT_TRUE(history.Cut);
    if (run >= 2) {
      EXPECT_EQ(readFile(local + "/a.txt"), "A") << "run " << run;
    }
    EXPECT_FALSE(fs::exists(local + "/c.txt"));
  }
  // A run that keeps its session ends the care.
  FakeSftpServer server(t.handler());
  RoundTrips line(server);
  sftp::Client client(line, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  downloadRecursive(client, "/r", local, false, history);
  EXPECT_FALSE(history.Cut);
  EXPECT_EQ(localTree(local), remoteTree(t));
  fs::remove_all(local);
}

// Erlang/OTP's server hands out "0", "1", "1" for three files opened one
// after another: the walk sees it, mirrors every file whole, and the task
// keeps one handle at a time for its later runs.
TEST(WalkAhead, RepeatedHandleIsSeenAndRemembered) {
  VirtualTree t;
  for (int i = 0; i < 20; ++i) {
    std::string name = std::to_string(100 + i).insert(0, 1, 'f');
    t.files["/r/" + name] = randomBytes(5000, i + 7);
    t.dirs["/r"].push_back(file(name, 5000));
  }
  t.dirs["/r"].push_back(folder("sub"));
  t.dirs["/r/sub"] = {file("x", 3)};
  t.files["/r/sub/x"] = "xyz";
  std::string local = testing::TempDir() + "/ahead_repeat_" + std::to_string(getpid());
  fs::remove_all(local);
  AheadHistory history;
  FakeSftpServer server(t.handler());
  server.With.HandleName = [](size_t n) { return std::to_string((n + 1) / 2); };
  RoundTrips line(server);
  sftp::Client client(line, 2s);
  ASSERT_TRUE(client.init(2s).ok());
  int64_t before = totalDownloaded();
  downloadRecursive(client, "/r", local, false, history);
  EXPECT_EQ(totalDownloaded() - before, 21);
  EXPECT_EQ(localTree(local), remoteTree(t));
  EXPECT_TRUE(history.OneHandle);
  fs::remove_all(local);
}

// A chain of folders far deeper than a local path can be (some 2,000 levels
// of "a/" fit): the run ends, the folders that fit are made and their files
// fetched, the first folder that cannot be made is the last one tried, and
// what the walk holds grows with the path: its stack, and the jobs ahead
// with their keys and paths, under 6 MiB at 3,000 levels (a region with both
// paths per level held 30 MB).
TEST(WalkAhead, DeepChainBelowAShortLocalFolder) {
  const int depth = 3000;
  VirtualTree t;
  t.noteOpened = false;
  std::string path = "/r";
  for (int i = 0; i < depth; ++i) {
    t.dirs[path] = {folder("a")};
    if (i == 100 || i == 2500) {
      t.dirs[path].push_back(file("f", 3));
      t.files[path + "/f"] = "abc";
    }
    path += "/a";
  }
  t.dirs[path] = {};
  // Short, so that some 2,000 levels fit below it; removed by rm, which goes
  // down through paths longer than one call takes.
  std::string local = "/tmp/dc" + std::to_string(getpid());
  auto removeLocal = [&] { EXPECT_EQ(std::system(("rm -rf " + local).c_str()), 0); };
  removeLocal();
  RoundTrips line(t.server);
  sftp::Client client(line, 2s);
  ASSERT_TRUE(client.init(2s).ok());
#if HEAP_FIGURES
  auto inUse = [&] { return heapInUse() - static_cast<int64_t>(t.server.bufferBytes()); };
  int64_t before = inUse(), peak = 0;
  line.onTurn = [&] { peak = std::max(peak, inUse() - before); };
#endif
  int64_t downloaded = totalDownloaded();
  EXPECT_TRUE(downloadRecursive(client, "/r", local, false));
  EXPECT_TRUE(client.alive());
  EXPECT_EQ(totalDownloaded() - downloaded, 1);
  std::string at100 = local;
  for (int i = 0; i < 100; ++i) at100 += "/a";
  EXPECT_EQ(readFile(at100 + "/f"), "abc");
  EXPECT_EQ(t.server.requests(sftp::Fxp::Opendir), static_cast<size_t>(depth + 1));
#if HEAP_FIGURES
  std::printf("deep chain of %d folders: %lld bytes at most\n", depth, static_cast<long long>(peak));
  EXPECT_LT(peak, 6 << 20);
#endif
  removeLocal();
}

// A server that refuses thousands of files with a 1 KiB text each, behind
// large files whose copies take many turns: the refusals read ahead meanwhile
// wait for their turns within what data ahead may hold, texts included.
TEST(WalkAhead, RefusalsAheadStayWithinTheBound) {
  const int files = 5000;
  VirtualTree t;
  t.refusalText.assign(1024, 'x');
  uint64_t listed = 0;
  const int large = 64;
  for (int i = 0; i < large; ++i) {
    std::string name = std::to_string(100 + i).insert(0, 1, 'b');
    t.dirs["/r"].push_back(file(name, 1u << 20));
    t.files["/r/" + name] = randomBytes(1u << 20, i);
    listed += listingEntryCost(name.size());
  }
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(10000 + i).insert(0, 1, 'f');
    t.dirs["/r"].push_back(file(name, 10));
    t.files["/r/" + name] = "0123456789";
    t.refused.insert("/r/" + name);
    listed += listingEntryCost(name.size());
  }
  t.noteOpened = false;
  TempDir dir;
  RoundTrips line(t.server);
  sftp::Client client(line, 2s);
  ASSERT_TRUE(client.init(2s).ok());
#if HEAP_FIGURES
  auto inUse = [&] { return heapInUse() - static_cast<int64_t>(t.server.bufferBytes()); };
  int64_t before = inUse(), peak = 0;
  line.onTurn = [&] { peak = std::max(peak, inUse() - before); };
#endif
  int64_t downloaded = totalDownloaded();
  downloadRecursive(client, "/r", dir.path() + "/local", false);
  EXPECT_EQ(totalDownloaded() - downloaded, large);
  EXPECT_EQ(t.server.requests(sftp::Fxp::Open), static_cast<size_t>(files + large)) << "each refusal taken as it came";
#if HEAP_FIGURES
  std::printf("%d refusals of 1 KiB: %lld bytes at most\n", files, static_cast<long long>(peak));
  // The listing the walk holds, what may be held ahead, and the replies of
  // one turn (the line keeps their order, so a large file holds no blocks
  // early).
  EXPECT_LE(peak, static_cast<int64_t>(listed + kAheadFileBytes + (512u << 10))) << peak;
#endif
}
