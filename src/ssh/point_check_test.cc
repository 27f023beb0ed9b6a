/*
 * Feeds hand-picked encodings and freshly generated public keys to the three checks and compares
 * the exact error text, so a value has to be stopped by the intended test and not by another.
 * Tables of cases drive the Ed25519 and X25519 tests through one helper, while the NIST test
 * derives its bad points from a good one. The X25519 test also multiplies its 32-byte values with
 * libgcrypt to confirm the verdicts independently.
 */
#include "ssh/point_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ssh/crypto.h"

namespace ssh {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; an odd last digit would be dropped, and std::stoi throws when a
  // pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string publicQ(const char* genkey) {
  gcry_sexp_t params = nullptr, key = nullptr;
  EXPECT_EQ(gcry_sexp_build(&params, nullptr, genkey), 0u);
  // The expression gets its owner before the next call that can fail. The same is done with the
  // key below.
  SexpPtr p(params);
  EXPECT_EQ(gcry_pk_genkey(&key, p.get()), 0u);
  SexpPtr whole(key);
  SexpPtr q(gcry_sexp_find_token(whole.get(), "q", 0));
  size_t n = 0;
  // The pointer leads into q's own memory, so the bytes are copied while q is alive.
  const char* d = gcry_sexp_nth_data(q.get(), 1, &n);
  std::string out(d, n);
  // The NIST points fetched through here are 65, 97 or 133 bytes long and start with 4, so they
  // are left as they are.
  if (out.size() == 33 && out[0] == 0x40) out.erase(0, 1);  // libgcrypt's native EdDSA prefix
  return out;
}

struct Case {
  const char* What;
  std::string Point;
  const char* Error;  // nullptr: accepted
};

// Works for checks that take nothing but the value; checkNistPoint needs a curve as well and has
// its own loop.
void expectCases(const std::vector<Case>& cases, Status (*check)(std::string_view)) {
  for (const auto& c : cases) {
    Status s = check(c.Point);
    if (c.Error == nullptr) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(s.ok()) << c.What << ": " << s.error().Message;
    } else {
      // Without this stop the next line would ask a successful Status for its error. ASSERT leaves
      // just this helper; the calling test goes on.
      ASSERT_FALSE(s.ok()) << c.What;
      EXPECT_EQ(s.error().Message, c.Error) << c.What;
    }
  }
}

TEST(PointCheck, Ed25519) {
  cryptoInit();
  // The texts must match those in the check letter for letter.
  const char* small = "Ed25519 point with a coordinate below 2^192";
  const char* order = "Ed25519 point of small order";
  const char* off = "Ed25519 point not on the curve";
  const char* canon = "Ed25519 point not canonical";
  // The hex is in wire order, lowest byte first, with the sign of x in the top bit of the last
  // byte. x = 2 is even and ends in 1a; x = p - 2 has the same y but is odd, so it ends in 1a + 80
  // = 9a.
  std::vector<Case> cases = {
      // The points libgcrypt 1.10 aborts on.
      {"x = 2", unhex("3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a"), small},
      {"x = 2, other y", unhex("bcd98ee1ee10a8b96d6cac7e2d32d4454a22eec3bfef06e0283b2284ed40bc65"), small},
      {"x = 6", unhex("aa9239e819ad147f9f634c535d82d85717a872ef0ae6c71c72571510cc4ba362"), small},
      {"y = 3", unhex("0300000000000000000000000000000000000000000000000000000000000000"), small},
      // Its negation is large and fine.
      {"x = p - 2", unhex("3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf439a"), nullptr},
      {"(0, 1)", unhex("0100000000000000000000000000000000000000000000000000000000000000"), order},
      {"(0, -1)", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), order},
      {"order 4, y = 0", unhex("0000000000000000000000000000000000000000000000000000000000000000"), order},
      {"order 8", unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), order},
      {"order 8, other", unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), order},
      {"off the curve, y = 2", unhex("0200000000000000000000000000000000000000000000000000000000000000"), off},
      {"off the curve, large y", unhex("6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"), off},
      {"y = p", unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), canon},
      {"y = 2^255 - 1", unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), canon},
      {"x = 0 with the sign bit", unhex("0100000000000000000000000000000000000000000000000000000000000080"), canon},
      {"31 bytes", std::string(31, 'q'), "an Ed25519 key is 32 bytes"},
      {"base point", unhex("5866666666666666666666666666666666666666666666666666666666666666"), nullptr},
  };
  for (int i = 0; i < 8; ++i)
    cases.push_back({"made by libgcrypt", publicQ("(genkey(ecc(curve Ed25519)(flags eddsa)))"), nullptr});
  expectCases(cases, checkEd25519Point);
}

TEST(PointCheck, NistCurves) {
  cryptoInit();
  // p = 2^521 - 1 takes 66 bytes, so 132 digits; 521 = 65 * 8 + 1 leaves one bit for the first
  // byte, hence 01 followed by ff bytes.
  std::string p521(132, 'f');
  p521.replace(0, 2, "01");
  // Points into p521, which therefore has to stay unchanged while curves is in use.
  const char* kP521 = p521.c_str();
  struct Curve {
    NistCurve C;
    const char* Genkey;
    size_t FieldBytes;
    const char* P;  // hex
  };
  const Curve curves[] = {
      {NistCurve::P256, "(genkey(ecc(curve \"NIST P-256\")))", 32,
       "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"},
      {NistCurve::P384, "(genkey(ecc(curve \"NIST P-384\")))", 48,
       "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"},
      {NistCurve::P521, "(genkey(ecc(curve \"NIST P-521\")))", 66, kP521},
  };
  for (const auto& c : curves) {
    std::string good = publicQ(c.Genkey);
    // A wrong length here would put the edits below at the wrong offsets.
    ASSERT_EQ(good.size(), 1 + 2 * c.FieldBytes);
    EXPECT_TRUE(checkNistPoint(c.C, good).ok());
    std::string offCurve = good;
    // Changes y by one while x stays. For a given x just y and p - y are on the curve.
    offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
    // Has the prefix and length of a compressed point, which checkNistPoint does not take.
    std::string compressed = good.substr(0, 1 + c.FieldBytes);
    compressed[0] = 2;
    std::string prefix = good;
    // The length stays right, so it is the first byte that must stop this one.
    prefix[0] = 6;
    // x = p with the valid y: equal to x = 0 modulo p, so only the bound
    // stops it.
    std::string xIsP = good;
    xIsP.replace(1, c.FieldBytes, unhex(c.P));
    // The length, the prefix and the range are all fine here. With x = y = 0 the equation becomes
    // 0 = b, which does not hold on these curves.
    std::string allZero(good.size(), '\0');
    allZero[0] = 4;
    std::string yIsP = good;
    // y begins after the prefix and x: at offset 33 for P-256.
    yIsP.replace(1 + c.FieldBytes, c.FieldBytes, unhex(c.P));
    struct Bad {
      const char* What;
      std::string Q;
      const char* Error;
    } bad[] = {
        {"off the curve", offCurve, "point not on the curve"},
        {"compressed", compressed, "malformed point"},
        {"prefix 6", prefix, "malformed point"},
        {"x = p", xIsP, "point coordinate not below p"},
        {"y = p", yIsP, "point coordinate not below p"},
        {"all zero", allZero, "point not on the curve"},
        {"empty", "", "malformed point"},
        {"one byte short", good.substr(0, good.size() - 1), "malformed point"},
    };
    // The curve is named in the messages because the same table runs for all three.
    for (const auto& b : bad) {
      Status s = checkNistPoint(c.C, b.Q);
      ASSERT_FALSE(s.ok()) << c.Genkey << " " << b.What;
      EXPECT_EQ(s.error().Message, b.Error) << c.Genkey << " " << b.What;
    }
  }
  // A point of P-384 is not one of P-256.
  EXPECT_FALSE(checkNistPoint(NistCurve::P256, publicQ(curves[1].Genkey)).ok());
}

// Every value the check refuses really is of small order: with any scalar
// the shared secret comes out all zero. Valid values are accepted.
TEST(PointCheck, X25519) {
  cryptoInit();
  const char* order = "X25519 value of small order";
  std::vector<Case> cases = {
      {"0", std::string(32, '\0'), order},
      {"1", unhex("0100000000000000000000000000000000000000000000000000000000000000"), order},
      {"p - 1", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), order},
      {"order 8", unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), order},
      {"order 8, other", unhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"), order},
      {"p (0, not canonical)", unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), order},
      {"p + 1 (1, not canonical)", unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), order},
      {"0 with the top bit", unhex("0000000000000000000000000000000000000000000000000000000000000080"), order},
      {"order 8 with the top bit", unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880"), order},
      {"9, the base point", unhex("0900000000000000000000000000000000000000000000000000000000000000"), nullptr},
      {"2", unhex("0200000000000000000000000000000000000000000000000000000000000000"), nullptr},
      {"31 bytes", std::string(31, '\x09'), "an X25519 value is 32 bytes"},
  };
  for (int i = 0; i < 8; ++i) {
    // The base point is u = 9, written lowest byte first, so the other 31 bytes are zero.
    unsigned char scalar[32], base[32] = {9}, pub[32];
    randomBytes(scalar, sizeof scalar);
    ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub, scalar, base), 0u);
    cases.push_back({"made with libgcrypt", std::string(reinterpret_cast<char*>(pub), 32), nullptr});
  }
  expectCases(cases, checkX25519Value);

  // The second pass asks libgcrypt itself what becomes of each value, whatever the check said
  // about it.
  for (const auto& c : cases) {
    // The multiplication reads 32 bytes, so the 31-byte case must not reach it.
    if (c.Point.size() != 32) continue;
    unsigned char scalar[32], out[32];
    // X25519 makes the scalar a multiple of 8 before use, so a point whose order divides 8 gives
    // zero whichever random scalar is drawn.
    randomBytes(scalar, sizeof scalar);
    ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, reinterpret_cast<const unsigned char*>(c.Point.data())),
              0u);
    bool zero = std::all_of(out, out + 32, [](unsigned char b) { return b == 0; });
    // Works both ways: a refused value must give an all-zero result, and an accepted one must not.
    EXPECT_EQ(zero, c.Error != nullptr) << c.What;
  }
}

}  // namespace
}  // namespace ssh
