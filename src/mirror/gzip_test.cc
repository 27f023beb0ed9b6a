/*
 * Checks gzip unpacking against real files in a temporary directory made afresh for each test.
 * Input comes from zlib's own deflate or, where a header must be odd or wrong, from bytes put
 * together by hand. Most tests pass it through the fixture's unpack, which runs unGzipFile and
 * then doUnGzip on the same source and requires both to leave the same output. The remaining tests
 * call the two functions directly, where the state of the disk before or during the call is what
 * matters.
 */
#include "mirror/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Equal by hand to the buffer size in gzip.cc, which is out of reach in its unnamed namespace. If
// that one changes, change this too, or the size tests no longer land on the edges of its reads
// and writes.
constexpr size_t kPiece = 32768;

// A fresh directory under the system's temporary folder, removed with all
// its contents at the end of the test.
class ScopedTempDir {
 public:
  // create_directory returns false with no error when the name is taken, so the loop draws another
  // number, up to 100 times. A real error sets ec and ends the loop. Either way path_ stays empty,
  // which ok() reports.
  ScopedTempDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    std::random_device rd;
    for (int i = 0; i < 100 && !ec && path_.empty(); ++i) {
      fs::path p = base / ("pelmo-gzip-" + std::to_string(rd()));
      if (fs::create_directory(p, ec)) path_ = p.string();
    }
  }
  // The error code overload keeps a failed removal from throwing out of a destructor. An empty
  // path_ means no directory was made, so there is nothing to remove.
  ~ScopedTempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // directory under the other.
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Counts direct children, sources and outputs alike, so a test can show that no stray file was
  // left. A directory that cannot be listed also counts as 0.
  size_t entries() const {
    std::error_code ec;
    fs::directory_iterator it(path_, ec), end;
    return ec ? 0 : static_cast<size_t>(std::distance(it, end));
  }

 private:
  std::string path_;
};

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper, not the test
// that called it.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives nullopt and an empty file gives an empty string. Tests rely
// on the difference to tell "no output created" from "output with no bytes".
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool makeDir(const std::string& path) {
  std::error_code ec;
  return fs::create_directory(path, ec);
}

// A path that does not exist is no error here, so callers need not check whether an output was
// made.
void removePath(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Where two strings first differ, npos when equal; keeps failures of
// megabyte comparisons readable.
size_t firstDifference(const std::string& a, const std::string& b) {
  // When one string is a prefix of the other, the shorter length is the answer: "ab" and "abc"
  // give 2, as do "abc" and "abd".
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return a.size() == b.size() ? std::string::npos : n;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // compare cuts the range to what s holds, so an s shorter than the prefix compares unequal
  // instead of throwing. An empty prefix matches everything, which the fault table uses for "no
  // content promised".
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Runs zlib's deflate over `data` with the given window bits: 16 + 15 for a
// whole gzip member, -15 for bare deflate data.
std::string deflateWith(const std::string& data, int level, int windowBits) {
  // Zeroed, so zlib uses its default allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // zlib's next_in is a pointer to non-const unless ZLIB_CONST is defined; deflate does not write
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // With Z_FINISH, Z_OK means the output buffer filled up before the stream ended, so the loop
  // empties it and calls again. Z_STREAM_END means the trailer is out too; any other code ends the
  // loop and fails the check below. Empty data still gives a complete stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// zlib's default gzip header has no name or other optional field and takes exactly 10 bytes. Tests
// that cut a member at 10 count on that.
std::string gzipMember(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  return deflateWith(data, level, 16 + MAX_WBITS);
}

// What one inflate call with room for everything gets out of `gz`: the most
// any reader can decode from it, broken off or not.
std::string decodable(const std::string& gz, size_t cap) {
  // The reference that broken-off files are compared with. cap must be no less than the full
  // decoded size, or the result would be limited by room and not by the input.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out(cap, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(cap);
  // The return code is ignored on purpose: a cut stream cannot reach Z_STREAM_END, and total_out
  // tells how much was decoded.
  inflate(&z, Z_NO_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

void putLe(std::string& out, uint32_t v, int bytes) {
  // Lowest byte first, as gzip stores its numbers: v = 0x1234 with bytes = 2 appends 0x34, then
  // 0x12.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Bits of the gzip flags byte. The three above them, 0x20, 0x40 and 0x80, are reserved, and the
// bad header cases set them to be refused.
enum : uint8_t { kText = 1, kHcrc = 2, kExtra = 4, kName = 8, kComment = 16 };

// A gzip header written byte by byte, so that tests can make any header,
// good or bad, that zlib's own writer would refuse to produce.
struct Header {
  // Tests fill this struct by position, as in {kName, "", "n", ""}, so the order of the fields
  // must not change. A string is written out only if its bit is set here.
  uint8_t Flags = 0;
  std::string Extra, Name, Comment;
  // 8 is deflate, the one method gzip defines in practice.
  uint8_t Method = 8;
  // Takes effect only together with kHcrc, since without that bit no header checksum is written.
  bool WrongHcrc = false;
};

// The optional parts must come in this order, extra, name, comment, checksum, because a reader
// finds each one by where the last ended.
std::string headerBytes(const Header& h) {
  std::string s = {'\x1f', '\x8b', static_cast<char>(h.Method), static_cast<char>(h.Flags)};
  putLe(s, 0x5f000000, 4);  // mtime, unused
  s += '\0';                // extra flags
  s += '\3';                // OS: Unix
  if (h.Flags & kExtra) {
    putLe(s, static_cast<uint32_t>(h.Extra.size()), 2);
    s += h.Extra;
  }
  // Adding the character '\0' appends a real zero byte, the terminator gzip requires. Dropping the
  // last byte of such a header therefore gives a name without an end.
  if (h.Flags & kName) s += h.Name + '\0';
  if (h.Flags & kComment) s += h.Comment + '\0';
  if (h.Flags & kHcrc) {
    // The header checksum is the low 16 bits of the CRC-32 over every header byte before it, so
    // this step has to come last. WrongHcrc flips the lowest bit: 0x1234 would be stored as
    // 0x1235.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    putLe(s, static_cast<uint32_t>((crc & 0xffff) ^ (h.WrongHcrc ? 1 : 0)), 2);
  }
  return s;
}

std::string handMember(const Header& h, const std::string& data) {
  // Negative window bits give bare deflate data, since header and trailer are written here. The
  // data is deflate whatever h.Method claims, so a wrong method is the sole fault in such a
  // member.
  std::string s = headerBytes(h) + deflateWith(data, 6, -MAX_WBITS);
  putLe(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size()))), 4);
  putLe(s, static_cast<uint32_t>(data.size()), 4);
  return s;
}

// Runs of random bytes between runs of a repeated record: compressible, but
// not so much that the compressed file fits one piece.
std::string mixedData(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, and it is used directly, without a
  // distribution whose results differ between libraries. The same n and seed thus give the same
  // bytes everywhere.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const std::string record = "2024-01-01,station-7,23.5,ok\n";
  while (s.size() < n) {
    // A run has 1 to 600 bytes. A record run starts at the record's first byte and wraps: a run of
    // 40 is the 29-byte record and its first 11 bytes again. The last run may overshoot n, and the
    // resize below cuts it.
    size_t run = rng() % 600 + 1;
    if (rng() % 2 == 0) {
      for (size_t i = 0; i < run; ++i) s += static_cast<char>(rng() & 0xff);
    } else {
      for (size_t i = 0; i < run; ++i) s += record[i % record.size()];
    }
  }
  s.resize(n);
  return s;
}

// What unpacking one file came to, seen both ways: unGzipFile's verdict,
// and what doUnGzip leaves on disk when run afresh on the same file.
struct Seen {
  bool HeaderOk = false;
  bool Ok = false;
  // Stays empty when unpacking succeeded.
  std::string Message;
  std::optional<std::string> Dst;
  bool SrcKept = false;
};

class GzipTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
  // directory path.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // The name must end in a three-character ".gz" suffix, as dst is found by cutting that many. For
  // input with a bad header, dst must not exist beforehand, or the existence check below would
  // fail.
  Seen unpack(const std::string& name, const std::string& gz) {
    Seen seen;
    std::string src = dir_.file(name);
    std::string dst = src.substr(0, src.size() - 3);
    writeFile(src, gz);
    UnGzipOutcome r = unGzipFile(src, dst);
    seen.HeaderOk = r.HeaderOk;
    seen.Ok = r.Outcome.ok();
    if (!r.Outcome.ok()) seen.Message = r.Outcome.error().Message;
    // Also guarantees that the second run starts from the same bytes.
    EXPECT_EQ(readFile(src), gz) << "unGzipFile must leave src alone";
    std::optional<std::string> first = readFile(dst);
    EXPECT_EQ(first.has_value(), r.HeaderOk) << "dst exists exactly when the header was good";

    // Without this, a doUnGzip that wrote nothing would pass on the output left by the first run.
    removePath(dst);
    doUnGzip(src);
    seen.Dst = readFile(dst);
    seen.SrcKept = exists(src);
    EXPECT_EQ(seen.Dst, first) << "doUnGzip writes what unGzipFile writes";
    EXPECT_EQ(seen.SrcKept, !r.HeaderOk) << "src goes exactly when the header was good";
    if (seen.SrcKept) {
      EXPECT_EQ(readFile(src), gz);
    }
    return seen;
  }

  ScopedTempDir dir_;
};

using GzipNaming = GzipTest;
using GzipMembers = GzipTest;
using GzipHeader = GzipTest;
using GzipSizes = GzipTest;
using GzipFiles = GzipTest;

TEST_F(GzipNaming, OutputIsSourceWithoutSuffix) {
  struct Case {
    std::string src, dst;
  } cases[] = {
      {"data.csv.gz", "data.csv"},
      {"DATA.GZ", "DATA"},
      {"x.tar.gz", "x.tar"},
      {"Mixed.gZ", "Mixed"},
  };
  for (const auto& c : cases) {
    std::string content = "content of " + c.src + "\n";
    writeFile(dir_.file(c.src), gzipMember(content));
    doUnGzip(dir_.file(c.src));
    EXPECT_EQ(readFile(dir_.file(c.dst)), content) << c.src;
    EXPECT_FALSE(exists(dir_.file(c.src))) << c.src;
  }
  // One output for each case: every source is gone and nothing else was created.
  EXPECT_EQ(dir_.entries(), std::size(cases));
}

TEST_F(GzipNaming, OtherSuffixesLeftAlone) {
  for (std::string name : {"notes.txt", "gz", "archive.gzip", "x.g"}) {
    // Valid gzip data, so the suffix alone can be what holds doUnGzip back.
    std::string gz = gzipMember("payload");
    writeFile(dir_.file(name), gz);
    doUnGzip(dir_.file(name));
    EXPECT_EQ(readFile(dir_.file(name)), gz) << name;
    EXPECT_EQ(dir_.entries(), 1u) << name;
    removePath(dir_.file(name));
  }
}

TEST_F(GzipMembers, ConcatenatedMembersGiveConcatenation) {
  struct Case {
    std::string name;
    std::vector<std::string> members;
    int level;
  } cases[] = {
      {"one.gz", {"only member\n"}, 6},
      {"two.gz", {"first member\n", "second member\n"}, 6},
      {"emptymid.gz", {"a", "", "c"}, 9},
      {"empty.gz", {""}, 6},
      {"emptytwo.gz", {"", ""}, 1},
      {"stored.gz", {mixedData(40000, 1), mixedData(50000, 2), "tail"}, 0},
  };
  // The stored case uses level 0, so its first member is larger than one piece and the second
  // starts in the middle of a read. Empty members add nothing, yet a file made of them alone must
  // still produce an empty output.
  for (const auto& c : cases) {
    std::string gz, want;
    for (const auto& m : c.members) {
      gz += gzipMember(m, c.level);
      want += m;
    }
    Seen s = unpack(c.name, gz);
    EXPECT_TRUE(s.Ok) << c.name << ": " << s.Message;
    ASSERT_TRUE(s.Dst.has_value()) << c.name;
    EXPECT_EQ(firstDifference(*s.Dst, want), std::string::npos) << c.name;
  }
}

TEST_F(GzipMembers, BytesAfterLastMemberFailButKeepContent) {
  std::string big = mixedData(3 * kPiece, 3);
  struct Case {
    std::string name, content, trailer;
  } cases[] = {
      {"zero1.gz", "hello\n", std::string(1, '\0')},
      {"zeros.gz", "hello\n", std::string(1000, '\0')},
      {"junk.gz", "hello\n", "this is not gzip"},
      {"magiconly.gz", "hello\n", "\x1f\x8b"},
      {"bigzeros.gz", big, std::string(kPiece + 10, '\0')},
  };
  for (const auto& c : cases) {
    Seen s = unpack(c.name, gzipMember(c.content) + c.trailer);
    EXPECT_TRUE(s.HeaderOk) << c.name;
    EXPECT_FALSE(s.Ok) << c.name;
    // Two ways lead to this prefix. Many zeros or plain text fail the header check of a second
    // member, while a single zero or the bare magic bytes are too short to judge and end as an
    // unexpected end of file.
    EXPECT_NE(s.Message.find("member 2: "), std::string::npos) << c.name << ": " << s.Message;
    ASSERT_TRUE(s.Dst.has_value()) << c.name;
    EXPECT_EQ(firstDifference(*s.Dst, c.content), std::string::npos) << c.name;
  }
}

TEST_F(GzipMembers, FaultKeepsEverythingBeforeIt) {
  const std::string first = mixedData(70000, 4);
  const std::string second = mixedData(50000, 5);
  const std::string m1 = gzipMember(first);
  const std::string m2 = gzipMember(second);
  // The last 8 bytes of a member are its CRC-32 and then its length, 4 bytes each. Position size -
  // 8 is thus the first CRC byte, size - 1 the last length byte, and cutting 3 bytes loses part of
  // the length but no data.
  struct Case {
    std::string name, gz;
    std::string wantPrefix;  // dst must begin with this
    bool exact;              // and be nothing more
  } cases[] = {
      // The trailer is checked after the member's data is written out.
      {"crc.gz", m1 + m2.substr(0, m2.size() - 8) + char(m2[m2.size() - 8] ^ 1) +
                     m2.substr(m2.size() - 7), first + second, true},
      {"isize.gz", m1 + m2.substr(0, m2.size() - 1) + char(m2.back() ^ 1), first + second, true},
      {"data.gz", m1 + m2.substr(0, m2.size() / 2) + char(m2[m2.size() / 2] ^ 0x55) +
                      m2.substr(m2.size() / 2 + 1), first, false},
      {"cut2.gz", m1 + m2.substr(0, m2.size() / 2), first, false},
      {"cut2trailer.gz", m1 + m2.substr(0, m2.size() - 3), first + second, true},
      {"cut1.gz", m1.substr(0, m1.size() / 2), "", false},
      {"headeronly.gz", m1.substr(0, 10), "", true},
  };
  for (const auto& c : cases) {
    Seen s = unpack(c.name, c.gz);
    EXPECT_TRUE(s.HeaderOk) << c.name;
    EXPECT_FALSE(s.Ok) << c.name;
    ASSERT_TRUE(s.Dst.has_value()) << c.name;
    EXPECT_TRUE(startsWith(*s.Dst, c.wantPrefix)) << c.name << ": got " << s.Dst->size();
    if (c.exact) {
      EXPECT_EQ(s.Dst->size(), c.wantPrefix.size()) << c.name;
    }
    // Compares at most the first 70000 bytes, those of the intact member. Beyond them a damaged
    // byte may decode to wrong data before zlib notices, so nothing is claimed about it. For a cut
    // in the first member, whatever was decoded must be right.
    EXPECT_TRUE(startsWith(first + second, s.Dst->substr(0, first.size()))) << c.name;
  }
}

TEST_F(GzipMembers, BrokenOffAnywhereKeepsAllDecodable) {
  // Zeros make long matches, so a cut often leaves zlib holding output past
  // a piece boundary when the input runs out; that output must not be lost.
  const std::string data(200000, '\0');
  // 200000 zeros shrink to a few hundred bytes, so every cut can be tried, while the output still
  // takes six full pieces and 3392 bytes more.
  const std::string gz = gzipMember(data, 9);
  std::string src = dir_.file("cut.gz");
  std::string dst = dir_.file("cut");
  std::vector<size_t> wrong;
  // Starts at 10, where the header is complete and dst must exist, and stops before the full size,
  // which would succeed.
  for (size_t cut = 10; cut < gz.size(); ++cut) {
    std::string part = gz.substr(0, cut);
    writeFile(src, part);
    UnGzipOutcome r = unGzipFile(src, dst);
    EXPECT_TRUE(r.HeaderOk) << cut;
    EXPECT_FALSE(r.Outcome.ok()) << cut;
    // Collected instead of checked one by one, so a failure shows all bad cuts in one list.
    if (readFile(dst) != decodable(part, data.size())) wrong.push_back(cut);
  }
  EXPECT_EQ(wrong, std::vector<size_t>{}) << "cuts of " << gz.size() << " bytes";
}

TEST_F(GzipHeader, OptionalFieldsAreSkipped) {
  // With the 40000-byte name this makes a header of 100029 bytes, more than three pieces. The
  // unpacker has to keep reading until the fourth before it may create dst. 60000 still fits the
  // two-byte length of the extra field.
  const std::string huge(60000, 'e');
  const std::string longName(40000, 'n');
  Header cases[] = {
      {kText, "", "", ""},
      {kExtra, "AB\4\0wxyz", "", ""},
      {kExtra, "", "", ""},
      {kName, "", "report.csv", ""},
      {kComment, "", "", "made by a test"},
      {kHcrc, "", "", ""},
      {kText | kHcrc | kExtra | kName | kComment, "XY\2\0ab", "all.csv", "every field"},
      {kHcrc | kExtra | kName | kComment, huge, longName, "across pieces"},
  };
  int i = 0;
  for (const auto& h : cases) {
    // Twice: the first header gates dst, the second is read after a reset.
    std::string gz = handMember(h, "first\n") + handMember(h, "second\n");
    Seen s = unpack("fields" + std::to_string(i++) + ".gz", gz);
    EXPECT_TRUE(s.Ok) << "flags " << int(h.Flags) << ": " << s.Message;
    EXPECT_EQ(s.Dst, "first\nsecond\n") << "flags " << int(h.Flags);
  }
}

TEST_F(GzipHeader, BadHeaderCreatesNothingAndKeepsSource) {
  const std::string good = gzipMember("never written");
  auto patched = [&](size_t at, char to) {
    std::string s = good;
    s[at] = to;
    return s;
  };
  // Used without its last byte, so the file ends inside the name.
  Header noNameEnd{kName, "", "unterminated", ""};
  // Announces 100 bytes of extra data; cut to 60 bytes in all, the file holds 48 of them after the
  // 12 bytes before.
  Header shortExtra{kExtra, std::string(100, 'x'), "", ""};
  struct Case {
    std::string name, gz;
  } cases[] = {
      {"magic0.gz", patched(0, '\x1e')},
      {"magic1.gz", patched(1, '\x8c')},
      {"method7.gz", handMember(Header{0, "", "", "", 7}, "x")},
      {"reserved20.gz", handMember(Header{0x20, "", "", ""}, "x")},
      {"reserved40.gz", handMember(Header{0x40, "", "", ""}, "x")},
      {"reserved80.gz", handMember(Header{kName | 0x80, "", "n", ""}, "x")},
      {"hcrc.gz", handMember(Header{kHcrc | kName, "", "n", "", 8, true}, "x")},
      {"empty.gz", ""},
      {"cut1.gz", good.substr(0, 1)},
      {"cut4.gz", good.substr(0, 4)},
      {"cut9.gz", good.substr(0, 9)},
      {"nameend.gz", headerBytes(noNameEnd).substr(0, headerBytes(noNameEnd).size() - 1)},
      {"extracut.gz", headerBytes(shortExtra).substr(0, 60)},
      {"plain.gz", "just some text, not gzip at all\n"},
  };
  for (const auto& c : cases) {
    Seen s = unpack(c.name, c.gz);
    EXPECT_FALSE(s.HeaderOk) << c.name;
    EXPECT_FALSE(s.Ok) << c.name;
    EXPECT_FALSE(s.Dst.has_value()) << c.name;
    EXPECT_TRUE(s.SrcKept) << c.name;
  }
  // Just the sources are left, one for each case.
  EXPECT_EQ(dir_.entries(), std::size(cases));
}

TEST_F(GzipSizes, ByteExactAcrossPieces) {
  enum Kind { Mixed, Zeros };
  struct Row {
    Kind kind;
    int level;
  } rows[] = {{Mixed, 6}, {Mixed, 0}, {Zeros, 9}};
  // The middle sizes end one byte short of a full output buffer, exactly at its end and one byte
  // past it. The last, 2097153 bytes, needs at least 65 rounds of output; as zeros, it all comes
  // from very little input.
  for (size_t size : {size_t{0}, size_t{1}, kPiece - 1, kPiece, kPiece + 1, 64 * kPiece + 1}) {
    for (const auto& r : rows) {
      // Seeded with the size, so a failing row can be repeated with the same data.
      std::string data = r.kind == Mixed ? mixedData(size, static_cast<uint32_t>(size))
                                         : std::string(size, '\0');
      std::string label = std::to_string(size) + (r.kind == Mixed ? " mixed" : " zeros") +
                          " level " + std::to_string(r.level);
      Seen s = unpack("size.gz", gzipMember(data, r.level));
      EXPECT_TRUE(s.Ok) << label << ": " << s.Message;
      ASSERT_TRUE(s.Dst.has_value()) << label;
      EXPECT_EQ(s.Dst->size(), data.size()) << label;
      EXPECT_EQ(firstDifference(*s.Dst, data), std::string::npos) << label;
      removePath(dir_.file("size"));
    }
  }
}

TEST_F(GzipFiles, ExistingOutputReplacedWhole) {
  // Far longer than the new content, so an output opened without truncation would keep a tail of
  // old bytes. The first of unpack's two runs meets this file; the second must match it.
  writeFile(dir_.file("report.csv"), std::string(100000, 'o'));
  Seen s = unpack("report.csv.gz", gzipMember("new,short\n"));
  EXPECT_TRUE(s.Ok) << s.Message;
  EXPECT_EQ(s.Dst, "new,short\n");
  EXPECT_FALSE(s.SrcKept);
}

TEST_F(GzipFiles, UnreadableSourceCreatesNothing) {
  std::string missing = dir_.file("missing.gz");
  UnGzipOutcome r = unGzipFile(missing, dir_.file("missing"));
  EXPECT_FALSE(r.HeaderOk);
  ASSERT_FALSE(r.Outcome.ok());
  // The source path leads the message, so a failure can be traced to its file.
  EXPECT_TRUE(startsWith(r.Outcome.error().Message, "unpack " + missing + ": "))
      << r.Outcome.error().Message;
  doUnGzip(missing);
  EXPECT_EQ(dir_.entries(), 0u);

  // A directory with a ".gz" name cannot be read as a file.
  std::string folder = dir_.file("folder.gz");
  ASSERT_TRUE(makeDir(folder));
  // Whether the open or the first read fails may depend on the platform; both come before the
  // header is checked and report HeaderOk as false.
  EXPECT_FALSE(unGzipFile(folder, dir_.file("folder")).HeaderOk);
  doUnGzip(folder);
  EXPECT_TRUE(isDir(folder));
  EXPECT_EQ(dir_.entries(), 1u);
}

TEST_F(GzipFiles, OutputThatCannotBeCreatedStillSpendsSource) {
  // A good header means src is spent even when dst cannot be made; the next
  // run downloads it again.
  std::string src = dir_.file("blocked.gz");
  // A directory in the place of dst makes creating the file fail.
  ASSERT_TRUE(makeDir(dir_.file("blocked")));
  writeFile(src, gzipMember("data"));
  UnGzipOutcome r = unGzipFile(src, dir_.file("blocked"));
  EXPECT_TRUE(r.HeaderOk);
  EXPECT_FALSE(r.Outcome.ok());
  // The source is removed before dst is opened, so the failure to create dst comes too late to
  // keep it.
  doUnGzip(src);
  EXPECT_FALSE(exists(src));
  EXPECT_TRUE(isDir(dir_.file("blocked")));
}

#ifndef _WIN32
TEST_F(GzipFiles, SourceGoesWhileUnpackingIsUnderWay) {
  // dst is a FIFO that nobody reads yet, so unpacking stalls in its first
  // writes, long before the end of the stream. src must be gone by then: a
  // kill at that point leaves no complete ".gz" for the next run to keep.
  const std::string data(8 << 20, '\0');
  std::string src = dir_.file("big.gz"), dst = dir_.file("big");
  writeFile(src, gzipMember(data, 9));
  ASSERT_EQ(mkfifo(dst.c_str(), 0600), 0);
  // On its own thread, because the call cannot finish until this one reads the FIFO.
  std::thread unpacker([&] { doUnGzip(src); });
  bool goneWhileStalled = false;
  // Waits at most about 3 seconds, 300 rounds of 10 ms, and stops as soon as src is gone.
  for (int i = 0; i < 300 && !goneWhileStalled; ++i) {
    goneWhileStalled = !exists(src);
    if (!goneWhileStalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Now let it finish: read the FIFO to its end.
  int fd = ::open(dst.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  size_t total = 0;
  bool allZero = true;
  std::vector<char> buf(1 << 16);
  // read returns 0 once the writer has closed its end. An error also ends the loop, and would show
  // as a total that is too small.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) allZero = allZero && buf[i] == 0;
  }
  ::close(fd);
  unpacker.join();
  // Checked only after the FIFO is drained and the thread joined, so a failure here does not leave
  // the unpacker blocked.
  EXPECT_TRUE(goneWhileStalled);
  EXPECT_EQ(total, data.size());
  EXPECT_TRUE(allZero);
  EXPECT_FALSE(exists(src));
}
#endif

TEST_F(GzipFiles, SourceRemovedAtOnceOnlyWhenAsked) {
  std::string src = dir_.file("a.gz"), dst = dir_.file("a");
  writeFile(src, gzipMember("content"));
  UnGzipOutcome kept = unGzipFile(src, dst);
  EXPECT_TRUE(kept.Outcome.ok());
  EXPECT_FALSE(kept.SrcRemoved);
  EXPECT_TRUE(exists(src));
  // Works on the source the first call kept, and replaces the dst it wrote.
  UnGzipOutcome removed = unGzipFile(src, dst, SpentSource::RemoveAtOnce);
  EXPECT_TRUE(removed.Outcome.ok());
  EXPECT_TRUE(removed.SrcRemoved);
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(readFile(dst), "content");
  // A bad header keeps src either way.
  writeFile(src, "not gzip");
  UnGzipOutcome bad = unGzipFile(src, dst, SpentSource::RemoveAtOnce);
  EXPECT_FALSE(bad.HeaderOk);
  EXPECT_FALSE(bad.SrcRemoved);
  EXPECT_EQ(readFile(src), "not gzip");
}

}  // namespace
