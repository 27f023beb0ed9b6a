/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against fixed answers, then
 * with random keys and with arguments that must be refused. The known-answer tests draw their
 * seeds and an invalid ciphertext from one SHAKE-128 stream and pass them through runOne, which
 * makes the deterministic calls and two decapsulations. One test compares the outputs with parsed
 * vectors, the other folds 10000 rounds into a single digest, so the order of draws and absorbs is
 * part of the expected result. The remaining tests use the kem* calls on keys from freshPair.
 */
#include "ssh/mlkem.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ssh/crypto.h"

namespace ssh {
namespace {

using Bytes = std::vector<uint8_t>;

// The included file has to consist of string literals, since it is pasted in as this array's
// initializer.
const char kFirstThree[] =
#include "ssh/testdata/mlkem768_first3.inc"
    ;

// Takes two digits at a time, so "0a01" gives the bytes 10 and 1. An odd last digit is dropped,
// and std::stoi throws on a pair that does not start with a hex digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// "name = hex" lines, one map per "count = N" block.
std::vector<std::map<std::string, Bytes>> parseVectors(std::string_view text) {
  std::vector<std::map<std::string, Bytes>> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    size_t eq = line.find(" = ");
    // Lines without " = ", such as blank ones, are skipped. A "count" line only opens a new map:
    // its number is not read, and values before the first one are dropped.
    if (eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    if (name == "count") {
      out.emplace_back();
      continue;
    }
    if (!out.empty()) out.back()[name] = fromHex(line.substr(eq + 3));
  }
  return out;
}

// A SHAKE-128 read as one stream, as the accumulated test draws it.
struct Shake128 {
  gcry_md_hd_t H = nullptr;
  Shake128() { gcry_md_open(&H, GCRY_MD_SHAKE128, 0); }
  ~Shake128() { gcry_md_close(H); }
  void absorb(const Bytes& b) { gcry_md_write(H, b.data(), b.size()); }
  // Successive calls continue the same output stream. Absorbing has to be finished before the
  // first squeeze, because extracting closes the input; with nothing absorbed the stream is
  // SHAKE-128 of the empty message.
  Bytes squeeze(size_t n) {
    Bytes b(n);
    EXPECT_EQ(gcry_md_extract(H, GCRY_MD_SHAKE128, b.data(), n), 0u);
    return b;
  }
};

// The buffers have their full sizes from the start because the calls write through raw pointers
// and never resize them.
struct Outcome {
  Bytes Ek = Bytes(kMlkem768PublicLen), Dk = Bytes(kMlkem768SecretLen), C = Bytes(kMlkem768CiphertextLen);
  Bytes K = Bytes(32), KInvalid = Bytes(32), KDecap = Bytes(32);
};

// Both decapsulations use the same secret key. The one for cInvalid must succeed too: implicit
// rejection shows only in the secret's value, not in the return code.
Outcome runOne(const Bytes& d, const Bytes& z, const Bytes& m, const Bytes& cInvalid) {
  Outcome o;
  EXPECT_EQ(mlkemKeypairDerand(d.data(), z.data(), o.Ek.data(), o.Dk.data()), 0u);
  EXPECT_EQ(mlkemEncapDerand(o.Ek.data(), m.data(), o.C.data(), o.K.data()), 0u);
  EXPECT_EQ(kemDecap(KemAlgo::Mlkem768, o.Dk.data(), o.Dk.size(), o.C.data(), o.C.size(), o.KDecap.data(), 32,
                     nullptr, 0),
            0u);
  EXPECT_EQ(kemDecap(KemAlgo::Mlkem768, o.Dk.data(), o.Dk.size(), cInvalid.data(), cInvalid.size(),
                     o.KInvalid.data(), 32, nullptr, 0),
            0u);
  return o;
}

TEST(Mlkem768, ExplicitVectors) {
  cryptoInit();
  auto vectors = parseVectors(kFirstThree);
  ASSERT_EQ(vectors.size(), 3u);
  // One stream serves all the vectors. Each takes 32 + 32 + 32 + 1088 = 1184 bytes in the order d,
  // z, m, c_invalid, so a draw left out or moved shifts every later one.
  Shake128 stream;
  for (size_t i = 0; i < vectors.size(); ++i) {
    // A name absent from the block yields an empty value through operator[], which then fails its
    // comparison.
    auto& v = vectors[i];
    SCOPED_TRACE("count = " + std::to_string(i));
    // The file's inputs are the generator's stream.
    EXPECT_EQ(v["d"], stream.squeeze(32));
    EXPECT_EQ(v["z"], stream.squeeze(32));
    EXPECT_EQ(v["m"], stream.squeeze(32));
    EXPECT_EQ(v["c_invalid"], stream.squeeze(kMlkem768CiphertextLen));
    Outcome o = runOne(v["d"], v["z"], v["m"], v["c_invalid"]);
    EXPECT_EQ(o.Ek, v["ek"]);
    EXPECT_EQ(o.Dk, v["dk"]);
    EXPECT_EQ(o.C, v["c"]);
    EXPECT_EQ(o.K, v["K"]);
    EXPECT_EQ(o.KDecap, v["K"]);
    EXPECT_EQ(o.KInvalid, v["K_invalid"]);
  }
}

// Reaches the rare edges of compression, sampling and reduction that three
// vectors do not.
TEST(Mlkem768, Accumulated10000) {
  cryptoInit();
  Shake128 stream, acc;
  int decapMismatch = 0;
  for (int i = 0; i < 10000; ++i) {
    // Declarators are initialized left to right, which keeps the draws in the order d, z, m.
    Bytes d = stream.squeeze(32), z = stream.squeeze(32), m = stream.squeeze(32);
    Bytes cInvalid = stream.squeeze(kMlkem768CiphertextLen);
    Outcome o = runOne(d, z, m, cInvalid);
    // KDecap is not absorbed below, so the digest would not reveal a failed round trip; it is
    // counted here instead.
    if (o.KDecap != o.K) ++decapMismatch;
    acc.absorb(o.Ek);
    acc.absorb(o.Dk);
    acc.absorb(o.C);
    acc.absorb(o.K);
    acc.absorb(o.KInvalid);
  }
  EXPECT_EQ(decapMismatch, 0);
  EXPECT_EQ(acc.squeeze(32), fromHex("f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1"));
}

struct Pair {
  Bytes Ek = Bytes(kMlkem768PublicLen), Dk = Bytes(kMlkem768SecretLen);
};

Pair freshPair() {
  Pair p;
  EXPECT_EQ(kemKeypair(KemAlgo::Mlkem768, p.Ek.data(), p.Ek.size(), p.Dk.data(), p.Dk.size()), 0u);
  return p;
}

TEST(Mlkem768, RandomRoundTripAndImplicitRejection) {
  cryptoInit();
  Pair a = freshPair(), b = freshPair();
  EXPECT_NE(a.Ek, b.Ek);
  Bytes c(kMlkem768CiphertextLen), k(32), k2(32);
  ASSERT_EQ(kemEncap(KemAlgo::Mlkem768, a.Ek.data(), a.Ek.size(), c.data(), c.size(), k.data(), 32, nullptr, 0), 0u);
  ASSERT_EQ(kemDecap(KemAlgo::Mlkem768, a.Dk.data(), a.Dk.size(), c.data(), c.size(), k2.data(), 32, nullptr, 0), 0u);
  EXPECT_EQ(k, k2);

  // One flipped bit anywhere (first byte of u, last byte of v) gives the
  // rejection value J(z || c), not an error.
  for (size_t at : {size_t{0}, kMlkem768CiphertextLen - 1}) {
    Bytes bad = c;
    bad[at] ^= 0x01;
    Bytes expect(32);
    gcry_md_hd_t h;
    ASSERT_EQ(gcry_md_open(&h, GCRY_MD_SHAKE256, 0), 0u);
    // z is the last 32 bytes of the secret key, from offset 2400 - 32 = 2368.
    gcry_md_write(h, a.Dk.data() + kMlkem768SecretLen - 32, 32);
    gcry_md_write(h, bad.data(), bad.size());
    gcry_md_extract(h, GCRY_MD_SHAKE256, expect.data(), 32);
    gcry_md_close(h);
    ASSERT_EQ(kemDecap(KemAlgo::Mlkem768, a.Dk.data(), a.Dk.size(), bad.data(), bad.size(), k2.data(), 32, nullptr, 0),
              0u);
    EXPECT_EQ(k2, expect) << "byte " << at;
    EXPECT_NE(k2, k);
  }
  // The other key's decapsulation rejects as well.
  ASSERT_EQ(kemDecap(KemAlgo::Mlkem768, b.Dk.data(), b.Dk.size(), c.data(), c.size(), k2.data(), 32, nullptr, 0), 0u);
  EXPECT_NE(k2, k);
}

TEST(Mlkem768, RefusedArguments) {
  cryptoInit();
  Pair p = freshPair();
  // One byte more than the right sizes, so that the overlong 1089 and 33 below still lie within
  // the buffers.
  Bytes c(kMlkem768CiphertextLen + 1), k(33);
  // A gcry_error_t also carries the error source in its upper bits; only the code part can be
  // compared with the GPG_ERR_ constants.
  auto code = [](gcry_error_t e) { return gcry_err_code(e); };
  const uint8_t opt[1] = {0};
  struct Case {
    const char* Name;
    gcry_error_t Got;
    gpg_err_code_t Want;
  } cases[] = {
      {"short public key", kemKeypair(KemAlgo::Mlkem768, p.Ek.data(), 1183, p.Dk.data(), 2400), GPG_ERR_INV_ARG},
      {"long secret key", kemKeypair(KemAlgo::Mlkem768, p.Ek.data(), 1184, p.Dk.data(), 2401), GPG_ERR_INV_ARG},
      {"long ciphertext", kemDecap(KemAlgo::Mlkem768, p.Dk.data(), 2400, c.data(), 1089, k.data(), 32, nullptr, 0),
       GPG_ERR_INV_ARG},
      {"short ciphertext", kemDecap(KemAlgo::Mlkem768, p.Dk.data(), 2400, c.data(), 1087, k.data(), 32, nullptr, 0),
       GPG_ERR_INV_ARG},
      {"long shared", kemDecap(KemAlgo::Mlkem768, p.Dk.data(), 2400, c.data(), 1088, k.data(), 33, nullptr, 0),
       GPG_ERR_INV_ARG},
      {"optional data", kemDecap(KemAlgo::Mlkem768, p.Dk.data(), 2400, c.data(), 1088, k.data(), 32, opt, 1),
       GPG_ERR_INV_ARG},
      {"short secret key", kemDecap(KemAlgo::Mlkem768, p.Dk.data(), 2399, c.data(), 1088, k.data(), 32, nullptr, 0),
       GPG_ERR_INV_ARG},
      {"encap long ciphertext",
       kemEncap(KemAlgo::Mlkem768, p.Ek.data(), 1184, c.data(), 1089, k.data(), 32, nullptr, 0), GPG_ERR_INV_ARG},
  };
  for (const auto& cs : cases) EXPECT_EQ(code(cs.Got), cs.Want) << cs.Name;

  // A secret key whose stored hash of the public half does not match.
  Bytes dk = p.Dk;
  // The secret key is laid out as 1152 bytes of secret vector, the 1184-byte public key, its
  // 32-byte hash and the 32-byte z. Offset 2336 is therefore the first byte of the hash.
  dk[1152 + 1184] ^= 1;
  EXPECT_EQ(code(kemDecap(KemAlgo::Mlkem768, dk.data(), dk.size(), c.data(), 1088, k.data(), 32, nullptr, 0)),
            GPG_ERR_INV_VALUE);
  // A public key with a coefficient of q (0xd01 in the first 12 bits) fails
  // the modulus check; q - 1 passes.
  Bytes ek = p.Ek;
  // Coefficients are packed in 12 bits, low byte first: byte 0 holds the low eight bits and the
  // low nibble of byte 1 the top four, giving 0xd01 = 3329. The high nibble belongs to the next
  // coefficient and is kept.
  ek[0] = 0x01;
  ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | 0x0d);
  EXPECT_EQ(code(kemEncap(KemAlgo::Mlkem768, ek.data(), 1184, c.data(), 1088, k.data(), 32, nullptr, 0)),
            GPG_ERR_INV_VALUE);
  // With byte 1 still ending in 0xd the coefficient is now 0xd00 = 3328, the largest one allowed.
  ek[0] = 0x00;
  EXPECT_EQ(kemEncap(KemAlgo::Mlkem768, ek.data(), 1184, c.data(), 1088, k.data(), 32, nullptr, 0), 0u);
}

}  // namespace
}  // namespace ssh
