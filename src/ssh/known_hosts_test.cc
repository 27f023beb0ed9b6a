/*
 * Checks the known_hosts lookup on text built in memory. The table tests pair a text with the
 * expected result and print the text on failure. kKey plays the server's key and kOther a
 * different one; the matcher compares only type names and decoded bytes, so the same key text can
 * stand under other type names. The UTF-16 tests widen ASCII lines byte by byte and check both the
 * detection and what a lookup then finds.
 */
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/utf16.h"

namespace {

// The key field as it is written in a line; blob() turns it into the raw bytes that
// matchKnownHosts compares.
const char kKey[] = "AAAAC3NzaC1lZDI1NTE5AAAAIMMMZXKAksyL2oSBUWY6htQVULClund7TS2MOhfBwRNT";
const char kOther[] = "AAAAC3NzaC1lZDI1NTE5AAAAIOZ2n1n2xqg1ZqkcqWw8cRYf9w7uQ0Wm6wQ6z0w3v2Xh";
// `ssh-keygen -H` of "[127.0.0.1]:2222 ssh-ed25519 kKey".
const char kHashed[] =
    "|1|nTJc3okt2iRG5BtwkGMlPE6dZWI=|UOlmFKCg8DqZoK8vCsEuyG0rMac= ssh-ed25519 "
    "AAAAC3NzaC1lZDI1NTE5AAAAIMMMZXKAksyL2oSBUWY6htQVULClund7TS2MOhfBwRNT";

// Dereferences the decoded value without a check, so it needs valid base64.
std::string blob(const char* b64) { return *base64Decode(b64); }

}  // namespace

// Port 22 gives the bare host even for an IPv6 address; any other port adds the brackets. The
// underscore case shows that names are not checked for valid host syntax.
TEST(KnownHosts, LookupName) {
  EXPECT_EQ(knownHostsName({"Example.COM", 22}), "example.com");
  EXPECT_EQ(knownHostsName({"127.0.0.1", 2222}), "[127.0.0.1]:2222");
  EXPECT_EQ(knownHostsName({"::1", 22}), "::1");
  EXPECT_EQ(knownHostsName({"::1", 2200}), "[::1]:2200");
  EXPECT_EQ(knownHostsName({"my_host", 22}), "my_host");
}

// Each case asks for kKey's bytes as ssh-ed25519, so only the text and the name vary. The ssh-rsa
// line holds those same bytes and still gives OtherType, because the type name must agree as well.
// "file?.example.org" misses "file.example.org" because "?" takes exactly one character.
TEST(KnownHosts, MatchTable) {
  using M = HostKeyMatch;
  // Copies as std::string let the table join literals and keys with +.
  std::string key = kKey, other = kOther;
  struct Case {
    std::string content, name;
    M want;
  } cases[] = {
      {"", "[127.0.0.1]:2222", M::Unknown},
      {"[127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Known},
      {"[127.0.0.1]:2222 ssh-ed25519 " + key, "[127.0.0.1]:2222", M::Known},  // no final newline
      {"[127.0.0.1]:2222\tssh-ed25519\t" + key + " comment\r\n", "[127.0.0.1]:2222", M::Known},
      {"127.0.0.1 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Unknown},  // port matters
      {"[127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "127.0.0.1", M::Unknown},
      {"[127.0.0.1]:2222 ssh-ed25519 " + other + "\n", "[127.0.0.1]:2222", M::Changed},
      {"[127.0.0.1]:2222 ssh-rsa " + key + "\n", "[127.0.0.1]:2222", M::OtherType},
      {"[127.0.0.1]:2222 ssh-ed25519 " + other + "\n[127.0.0.1]:2222 ssh-ed25519 " + key + "\n",
       "[127.0.0.1]:2222", M::Known},
      {"# [127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Unknown},
      {"a.example,[127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Known},
      {"*.example.org ssh-ed25519 " + key + "\n", "files.example.org", M::Known},
      {"file?.example.org ssh-ed25519 " + key + "\n", "file.example.org", M::Unknown},
      {"file?.example.org ssh-ed25519 " + key + "\n", "files.example.org", M::Known},
      {"*.example.org,!bad.example.org ssh-ed25519 " + key + "\n", "bad.example.org", M::Unknown},
      {"MY_HOST ssh-ed25519 " + key + "\n", "my_host", M::Known},  // host names are matched lower-cased
      {std::string(kHashed) + "\n", "[127.0.0.1]:2222", M::Known},
      {std::string(kHashed) + "\n", "[127.0.0.1]:2223", M::Unknown},
      {"@revoked [127.0.0.1]:2222 ssh-ed25519 " + key + "\n[127.0.0.1]:2222 ssh-ed25519 " + key + "\n",
       "[127.0.0.1]:2222", M::Revoked},
      {"@cert-authority [127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Unknown},
      // A broken line for the host does not hide a good one after it.
      {"[127.0.0.1]:2222 ssh-ed25519 !!notbase64\n[127.0.0.1]:2222 ssh-ed25519 " + key + "\n",
       "[127.0.0.1]:2222", M::Known},
      {"[127.0.0.1]:2222 ssh-ed25519\n", "[127.0.0.1]:2222", M::Unknown},
      // Notepad's mark before the first line is not part of it; elsewhere
      // it is part of the host field.
      {"\xEF\xBB\xBF[127.0.0.1]:2222 ssh-ed25519 " + key + "\r\n", "[127.0.0.1]:2222", M::Known},
      {"\xEF\xBB\xBF@revoked [127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Revoked},
      {"# c\n\xEF\xBB\xBF[127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Unknown},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[127.0.0.1]:2222 ssh-ed25519 " + key + "\n", "[127.0.0.1]:2222", M::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchKnownHosts(c.content, c.name, "ssh-ed25519", blob(kKey)), c.want) << c.content;
}

// For "h" the second ecdsa line is a repeat and the ssh-rsa one is revoked, while the other
// ssh-rsa line belongs to a different host, so two types remain. The keys are not decoded here,
// which is why kKey can stand under each type.
TEST(KnownHosts, KeyTypesInFileOrder) {
  std::string content = std::string("h ecdsa-sha2-nistp256 ") + kKey + "\nother ssh-rsa " + kKey + "\nh ssh-ed25519 " +
                        kKey + "\nh ecdsa-sha2-nistp256 " + kOther + "\n@revoked h ssh-rsa " + kKey + "\n";
  EXPECT_EQ(knownKeyTypes(content, "h"), (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
  EXPECT_TRUE(knownKeyTypes(content, "nobody").empty());
}

TEST(KnownHosts, Utf16Told) {
  std::string line = std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kKey + "\r\n";
  // Puts a NUL after each byte, which is UTF-16 little-endian for ASCII input only.
  auto utf16le = [](const std::string& s) {
    std::string out;
    for (char c : s) out += {c, '\0'};
    return out;
  };
  // Cases with an inner NUL give std::string an explicit length, as it would otherwise stop at the
  // NUL.
  struct Case {
    std::string content;
    bool utf16;
  } cases[] = {
      {"", false},
      {line, false},
      {"\xEF\xBB\xBF" + line, false},
      {"\xFF\xFE" + utf16le(line), true},                 // Notepad's "Unicode"
      {utf16le(line), true},                                // no mark, NULs in the first line
      {"\xFE\xFF" + std::string("\0[", 2), true},        // big-endian
      {line + std::string("x\0y\n", 4), false},           // a NUL later on is just a broken line
  };
  for (const auto& c : cases) EXPECT_EQ(knownHostsIsUtf16(c.content), c.utf16) << c.content;
  // As UTF-16 nothing matches; decoded as it is read, the file with a mark
  // in either byte order lists its keys.
  EXPECT_EQ(matchKnownHosts("\xFF\xFE" + utf16le(line), "[127.0.0.1]:2222", "ssh-ed25519", blob(kKey)),
            HostKeyMatch::Unknown);
  // The same for big-endian, with the NUL in front.
  auto utf16be = [](const std::string& s) {
    std::string out;
    for (char c : s) out += {'\0', c};
    return out;
  };
  // The braced list owns both strings until the loop ends, so the reference stays valid.
  for (const std::string& file : {"\xFF\xFE" + utf16le(line), "\xFE\xFF" + utf16be(line)}) {
    std::string text = fileTextAsUtf8(file);
    // Decoding has removed both the mark and the NULs, so the text now passes as UTF-8.
    EXPECT_FALSE(knownHostsIsUtf16(text));
    EXPECT_EQ(matchKnownHosts(text, "[127.0.0.1]:2222", "ssh-ed25519", blob(kKey)), HostKeyMatch::Known);
  }
}

// cmd's "echo >>" and then Windows PowerShell's ">>": UTF-8 lines, then
// UTF-16 ones without a mark, each "\r\0\n\0" leaving a NUL line behind.
TEST(KnownHosts, Utf16LinesInUtf8File) {
  // Unlike in the test above, this line has no ending; each case adds its own.
  std::string line = std::string("[127.0.0.1]:2222 ssh-ed25519 ") + kKey;
  std::string ps;
  // The final '\n' becomes "\n\0", so whatever follows starts with a stray NUL.
  for (char c : line + "\r\n") ps += {c, '\0'};
  struct Case {
    std::string content;
    std::vector<size_t> lines;
  } cases[] = {
      {"", {}},
      {line + "\r\n" + line + "\n", {}},
      {"other ssh-ed25519 AAAA\r\n" + ps, {2}},
      {"a\nb\n" + ps + ps, {3, 4}},
      {ps, {1}},
      {"a\n" + std::string("\0\r\n", 3) + "b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(knownHostsUtf16Lines(c.content), c.lines) << c.content;
  // The appended line names this very host and key, but its NULs become part of the fields, so the
  // host pattern does not match.
  EXPECT_EQ(matchKnownHosts("other ssh-ed25519 AAAA\r\n" + ps, "[127.0.0.1]:2222", "ssh-ed25519", blob(kKey)),
            HostKeyMatch::Unknown);
}
