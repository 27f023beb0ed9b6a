/*
 * Checks both digest functions against known answers, compared as lowercase hex so that a mismatch
 * prints readably.
 */
#include "ssh/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string hex(const Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // High nibble first: 0xda gives "d", then "a".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}
}  // namespace

// Published test vectors (FIPS 180 and RFC 2202), including the padding
// boundary at 56 bytes and a key longer than one block.
TEST(Sha1, KnownVectors) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and 8-byte length, so a
  // second block is hashed.
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(hmacSha1(std::string(20, '\x0b'), "Hi There")),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Longer than the 64-byte block, the key is hashed first.
  EXPECT_EQ(hex(hmacSha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}
