#include "ssh/ident.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

struct IdentCase {
  const char* What;
  std::string Input;
  IdentScan::Outcome State;
  std::string Line;      // Found
  size_t Consumed = 0;   // Found
};

std::string lines(size_t n, std::string_view line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

TEST(Ident, ScanTable) {
  const std::string id254 = "SSH-2.0-" + std::string(254 - 8 - 2, 'v') + "\r\n";  // 254 with CR LF
  const std::string id255 = "SSH-2.0-" + std::string(255 - 8 - 2, 'v') + "\r\n";
  const std::string id256 = "SSH-2.0-" + std::string(256 - 8 - 2, 'v') + "\r\n";
  const std::string pre = lines(kMaxPreambleLines, "hello\r\n");
  const IdentCase cases[] = {
      {"CR LF", "SSH-2.0-x\r\n", IdentScan::Found, "SSH-2.0-x", 11},
      {"LF only", "SSH-2.0-x\n", IdentScan::Found, "SSH-2.0-x", 10},
      {"1.99", "SSH-1.99-OpenSSH_9\r\n", IdentScan::Found, "SSH-1.99-OpenSSH_9", 20},
      {"comment kept", "SSH-2.0-srv comment\r\n", IdentScan::Found, "SSH-2.0-srv comment", 21},
      {"preamble", "banner one\r\nline two\nSSH-2.0-y\r\n", IdentScan::Found, "SSH-2.0-y", 32},
      {"packet after line", std::string("SSH-2.0-x\r\n\0\0\1\x0c", 15), IdentScan::Found, "SSH-2.0-x", 11},
      {"255 bytes", id255, IdentScan::Found, id255.substr(0, 253), 255},
      {"254 bytes", id254, IdentScan::Found, id254.substr(0, 252), 254},
      {"most preamble lines", pre + "SSH-2.0-z\r\n", IdentScan::Found, "SSH-2.0-z", pre.size() + 11},
      {"empty", "", IdentScan::NeedMore, "", 0},
      {"partial line", "SSH-2.0-x", IdentScan::NeedMore, "", 0},
      {"partial CR", "SSH-2.0-x\r", IdentScan::NeedMore, "", 0},
      {"partial preamble", "banner\r\nmore", IdentScan::NeedMore, "", 0},
      {"version 1.5", "SSH-1.5-old\r\n", IdentScan::Failed, "", 0},
      {"version 2.1", "SSH-2.1-x\r\n", IdentScan::Failed, "", 0},
      {"no dash after version", "SSH-2.0\r\n", IdentScan::Failed, "", 0},
      {"256 bytes", id256, IdentScan::Failed, "", 0},
      {"long line without LF", "SSH-2.0-" + std::string(300, 'v'), IdentScan::Failed, "", 0},
      {"too many preamble lines", pre + "one more\r\nSSH-2.0-z\r\n", IdentScan::Failed, "", 0},
      {"too many preamble bytes", std::string(kMaxPreambleBytes, 'b') + "\r\nSSH-2.0-z\r\n", IdentScan::Failed, "", 0},
      {"endless preamble line", std::string(kMaxPreambleBytes + 1, 'b'), IdentScan::Failed, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    IdentScan s = scanServerIdent(c.Input);
    ASSERT_EQ(s.State, c.State) << s.Error;
    if (c.State == IdentScan::Found) {
      EXPECT_EQ(s.Line, c.Line);
      EXPECT_EQ(s.Consumed, c.Consumed);
      EXPECT_EQ(c.Input[s.Consumed - 1], '\n');
    } else if (c.State == IdentScan::Failed) {
      EXPECT_FALSE(s.Error.empty());
    }
  }
}

// What arrives in pieces: NeedMore on every prefix, Found once the LF is in.
TEST(Ident, EveryPrefixOfAValidStreamNeedsMore) {
  const std::string in = "hello there\r\nSSH-2.0-srv_1\r\n";
  for (size_t n = 0; n < in.size(); ++n)
    EXPECT_EQ(scanServerIdent(std::string_view(in).substr(0, n)).State, IdentScan::NeedMore) << n;
  IdentScan s = scanServerIdent(in);
  EXPECT_EQ(s.State, IdentScan::Found);
  EXPECT_EQ(s.Consumed, in.size());
}

TEST(Ident, RefusedVersionIsNamedWithoutControlCharacters) {
  IdentScan s = scanServerIdent("SSH-1.5-\x1b[2Jx\r\n");
  ASSERT_EQ(s.State, IdentScan::Failed);
  EXPECT_NE(s.Error.find("SSH-1.5-"), std::string::npos) << s.Error;
  EXPECT_EQ(s.Error.find('\x1b'), std::string::npos) << s.Error;
}

// The refusal names the bound that was crossed.
TEST(Ident, PreambleRefusalSaysWhichBound) {
  IdentScan bytes = scanServerIdent(std::string(kMaxPreambleBytes, 'b') + "\r\nSSH-2.0-z\r\n");
  ASSERT_EQ(bytes.State, IdentScan::Failed);
  EXPECT_NE(bytes.Error.find(std::to_string(kMaxPreambleBytes) + " bytes"), std::string::npos) << bytes.Error;
  IdentScan lines = scanServerIdent(std::string(kMaxPreambleLines + 1, '\n') + "SSH-2.0-z\r\n");
  ASSERT_EQ(lines.State, IdentScan::Failed);
  EXPECT_NE(lines.Error.find(std::to_string(kMaxPreambleLines) + " lines"), std::string::npos) << lines.Error;
}

}  // namespace
}  // namespace ssh
