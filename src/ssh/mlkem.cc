// ML-KEM-768 after FIPS 203's algorithms (K-PKE.KeyGen/Encrypt/Decrypt and
// ML-KEM.*_internal). Coefficients are kept fully reduced in [0, q); every
// reduction is a multiply and a masked subtract, so nothing that touches the
// secret key, the decrypted message or its re-encryption branches or
// indexes a table on secret data. Only matrix sampling rejects values, and
// it reads the public seed rho.
#include "ssh/mlkem.h"

#include "ssh/crypto.h"

#include <cstring>

namespace ssh {

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                  // 256 coefficients of 12 bits
constexpr size_t kPkeSecretLen = kK * kPolyBytes;   // 1152
constexpr size_t kCtULen = kK * 32 * kDu;           // 960
constexpr size_t kCbdBytes = 64 * kEta;             // 128

static_assert(kMlkem768PublicLen == kK * kPolyBytes + 32);
static_assert(kMlkem768SecretLen == 2 * kK * kPolyBytes + 96);
static_assert(kMlkem768CiphertextLen == kCtULen + 32 * kDv);

struct Poly {
  uint16_t C[kN];
};
using PolyVec = Poly[kK];

void wipeMemory(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Wipes an object when leaving the scope, on every path.
template <class T>
struct WipeOnExit {
  T& Obj;
  ~WipeOnExit() { wipeMemory(&Obj, sizeof Obj); }
};
template <class T>
WipeOnExit(T&) -> WipeOnExit<T>;

// Keeps the compiler from seeing that a mask is 0 or all ones and turning
// the select built from it back into a branch.
inline uint32_t valueBarrier(uint32_t x) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x));
#endif
  return x;
}

// a - q when a >= q, for a < 2q.
inline uint16_t csubq(uint32_t a) {
  a -= kQ;
  a += (0u - (a >> 31)) & kQ;
  return static_cast<uint16_t>(a);
}

// x mod q for x < 2^31 (Barrett: 1290167 = floor(2^32 / q); the estimate is
// low by at most one, which csubq corrects).
inline uint16_t reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);
  return csubq(x - t * kQ);
}

inline uint16_t addq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + b); }
inline uint16_t subq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + kQ - b); }
inline uint16_t mulq(uint16_t a, uint16_t b) { return reduce(uint32_t{a} * b); }

// floor(n / q) for n < 2^23, exactly.
inline uint32_t divq(uint32_t n) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(n) * 1290167u) >> 32);
  uint32_t r = n - t * kQ;
  return t + 1 - ((r - kQ) >> 31);
}

// FIPS 203 section 4.2.1: round(2^d x / q) mod 2^d and round(q y / 2^d).
// n + 1664 under the floor is the rounding, as n is an integer.
inline uint16_t compress(uint16_t x, int d) {
  return static_cast<uint16_t>(divq((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}
inline uint16_t decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

constexpr uint32_t powq(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * b % kQ;
  return r;
}
constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Tables {
  uint16_t Zeta[128];   // 17^BitRev7(i)
  uint16_t Gamma[128];  // 17^(2 BitRev7(i) + 1)
};
constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 128; ++i) {
    t.Zeta[i] = static_cast<uint16_t>(powq(17, bitrev7(i)));
    t.Gamma[i] = static_cast<uint16_t>(powq(17, 2 * bitrev7(i) + 1));
  }
  return t;
}
constexpr Tables kTables = makeTables();
static_assert(kTables.Zeta[1] == 1729 && kTables.Gamma[0] == 17);

// 128^-1 mod q, the scale of the inverse transform.
constexpr uint16_t kInv128 = 3303;
static_assert(128 * kInv128 % kQ == 1);

// Algorithm 9.
void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.Zeta[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mulq(zeta, f.C[j + len]);
        f.C[j + len] = subq(f.C[j], t);
        f.C[j] = addq(f.C[j], t);
      }
    }
}

// Algorithm 10.
void invNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.Zeta[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f.C[j];
        f.C[j] = addq(t, f.C[j + len]);
        f.C[j + len] = mulq(zeta, subq(f.C[j + len], t));
      }
    }
  for (auto& c : f.C) c = mulq(c, kInv128);
}

// Algorithms 11 and 12, added into acc.
void mulAddNtt(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = a.C[2 * i], a1 = a.C[2 * i + 1], b0 = b.C[2 * i], b1 = b.C[2 * i + 1];
    uint16_t c0 = reduce(a0 * b0 + uint32_t{mulq(static_cast<uint16_t>(a1), static_cast<uint16_t>(b1))} *
                                       kTables.Gamma[i]);
    uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc.C[2 * i] = addq(acc.C[2 * i], c0);
    acc.C[2 * i + 1] = addq(acc.C[2 * i + 1], c1);
  }
}

void addPoly(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.C[i] = addq(a.C[i], b.C[i]);
}

// Algorithm 5 for d < 12 (the values are already compressed) and d = 12.
void byteEncode(uint8_t* out, const Poly& f, int d) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f.C[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Algorithm 6 without the final reduction mod q.
void byteDecode(Poly& f, const uint8_t* in, int d) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f.C[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

void byteDecode12(Poly& f, const uint8_t* in) {
  byteDecode(f, in, 12);
  for (auto& c : f.C) c = csubq(c);  // 12 bits < 2q
}

void compressPoly(Poly& f, int d) {
  for (auto& c : f.C) c = compress(c, d);
}
void decompressPoly(Poly& f, int d) {
  for (auto& c : f.C) c = decompress(c, d);
}

// libgcrypt's SHA-3 family. The handle holds absorbed secrets; closing it
// frees them (libgcrypt wipes hash contexts when it closes them).
class Md {
 public:
  explicit Md(int algo) : algo_(algo) { err_ = gcry_md_open(&h_, algo, 0); }
  ~Md() {
    if (h_ != nullptr) gcry_md_close(h_);
  }
  Md(const Md&) = delete;
  Md& operator=(const Md&) = delete;
  gcry_error_t error() const { return err_; }
  void write(const void* p, size_t n) { gcry_md_write(h_, p, n); }
  // For the XOFs: successive calls continue the output stream.
  gcry_error_t extract(void* out, size_t n) { return gcry_md_extract(h_, algo_, out, n); }
  void read(void* out) { std::memcpy(out, gcry_md_read(h_, algo_), gcry_md_get_algo_dlen(algo_)); }

 private:
  int algo_;
  gcry_md_hd_t h_ = nullptr;
  gcry_error_t err_ = 0;
};

gcry_error_t hashFixed(int algo, void* out, const void* a, size_t an, const void* b = nullptr, size_t bn = 0) {
  Md md(algo);
  if (md.error()) return md.error();
  md.write(a, an);
  if (bn > 0) md.write(b, bn);
  md.read(out);
  return 0;
}

gcry_error_t shake256(void* out, size_t outLen, const void* a, size_t an, const void* b, size_t bn) {
  Md md(GCRY_MD_SHAKE256);
  if (md.error()) return md.error();
  md.write(a, an);
  md.write(b, bn);
  return md.extract(out, outLen);
}

// Algorithm 7: the public matrix entry from rho || j || i.
gcry_error_t sampleNtt(Poly& f, const uint8_t rho[32], uint8_t j, uint8_t i) {
  Md xof(GCRY_MD_SHAKE128);
  if (xof.error()) return xof.error();
  xof.write(rho, 32);
  uint8_t ji[2] = {j, i};
  xof.write(ji, 2);
  uint8_t buf[168];  // SHAKE-128's rate
  size_t pos = sizeof buf;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > sizeof buf) {
      if (gcry_error_t e = xof.extract(buf, sizeof buf)) return e;
      pos = 0;
    }
    uint32_t d1 = buf[pos] | (uint32_t{buf[pos + 1]} & 0x0f) << 8;
    uint32_t d2 = buf[pos + 1] >> 4 | uint32_t{buf[pos + 2]} << 4;
    pos += 3;
    if (d1 < kQ) f.C[n++] = static_cast<uint16_t>(d1);
    if (d2 < kQ && n < kN) f.C[n++] = static_cast<uint16_t>(d2);
  }
  return 0;
}

gcry_error_t sampleMatrix(Poly a[kK][kK], const uint8_t rho[32]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      if (gcry_error_t e = sampleNtt(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i))) return e;
  return 0;
}

// Algorithm 8 for eta = 2 over PRF(sigma, n) = SHAKE-256(sigma || n).
gcry_error_t sampleCbd(Poly& f, const uint8_t sigma[32], uint8_t n) {
  uint8_t b[kCbdBytes];
  WipeOnExit wb{b};
  if (gcry_error_t e = shake256(b, sizeof b, sigma, 32, &n, 1)) return e;
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t v = b[i];
    for (int h = 0; h < 2; ++h) {
      uint32_t x = (v & 1) + (v >> 1 & 1), y = (v >> 2 & 1) + (v >> 3 & 1);
      f.C[2 * i + h] = csubq(x + kQ - y);
      v >>= 4;
    }
  }
  return 0;
}

// Algorithm 13, writing ek and dk_PKE.
gcry_error_t pkeKeyGen(const uint8_t d[32], uint8_t ek[kMlkem768PublicLen], uint8_t dkPke[kPkeSecretLen]) {
  struct {
    uint8_t In[33];
    uint8_t RhoSigma[64];
    PolyVec S, E, T;
  } s;
  WipeOnExit ws{s};
  Poly a[kK][kK];
  std::memcpy(s.In, d, 32);
  s.In[32] = kK;
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_512, s.RhoSigma, s.In, sizeof s.In)) return e;
  const uint8_t* rho = s.RhoSigma;
  const uint8_t* sigma = s.RhoSigma + 32;
  if (gcry_error_t e = sampleMatrix(a, rho)) return e;
  uint8_t n = 0;
  for (auto& p : s.S)
    if (gcry_error_t e = sampleCbd(p, sigma, n++)) return e;
  for (auto& p : s.E)
    if (gcry_error_t e = sampleCbd(p, sigma, n++)) return e;
  for (int i = 0; i < kK; ++i) {
    ntt(s.S[i]);
    ntt(s.E[i]);
  }
  for (int i = 0; i < kK; ++i) {
    s.T[i] = s.E[i];
    for (int j = 0; j < kK; ++j) mulAddNtt(s.T[i], a[i][j], s.S[j]);
    byteEncode(ek + i * kPolyBytes, s.T[i], 12);
    byteEncode(dkPke + i * kPolyBytes, s.S[i], 12);
  }
  std::memcpy(ek + kK * kPolyBytes, rho, 32);
  return 0;
}

// Algorithm 14. The message and r may be secret (decapsulation re-encrypts
// what it decrypted): nothing here branches on them.
gcry_error_t pkeEncrypt(const uint8_t ek[kMlkem768PublicLen], const uint8_t m[32], const uint8_t r[32],
                        uint8_t c[kMlkem768CiphertextLen]) {
  struct {
    PolyVec Y, U;
    Poly V, Mu, Noise;
  } s;
  WipeOnExit ws{s};
  Poly a[kK][kK];
  PolyVec t;
  for (int i = 0; i < kK; ++i) byteDecode12(t[i], ek + i * kPolyBytes);
  if (gcry_error_t e = sampleMatrix(a, ek + kK * kPolyBytes)) return e;
  uint8_t n = 0;
  for (auto& p : s.Y)
    if (gcry_error_t e = sampleCbd(p, r, n++)) return e;
  for (auto& p : s.Y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    std::memset(&s.U[i], 0, sizeof s.U[i]);
    for (int j = 0; j < kK; ++j) mulAddNtt(s.U[i], a[j][i], s.Y[j]);
    invNtt(s.U[i]);
    if (gcry_error_t e = sampleCbd(s.Noise, r, n++)) return e;
    addPoly(s.U[i], s.Noise);
  }
  std::memset(&s.V, 0, sizeof s.V);
  for (int i = 0; i < kK; ++i) mulAddNtt(s.V, t[i], s.Y[i]);
  invNtt(s.V);
  if (gcry_error_t e = sampleCbd(s.Noise, r, n++)) return e;
  addPoly(s.V, s.Noise);
  byteDecode(s.Mu, m, 1);
  decompressPoly(s.Mu, 1);
  addPoly(s.V, s.Mu);
  for (int i = 0; i < kK; ++i) {
    compressPoly(s.U[i], kDu);
    byteEncode(c + i * 32 * kDu, s.U[i], kDu);
  }
  compressPoly(s.V, kDv);
  byteEncode(c + kCtULen, s.V, kDv);
  return 0;
}

// Algorithm 15.
void pkeDecrypt(const uint8_t dkPke[kPkeSecretLen], const uint8_t c[kMlkem768CiphertextLen], uint8_t m[32]) {
  struct {
    PolyVec S, U;
    Poly W, V;
  } s;
  WipeOnExit ws{s};
  std::memset(&s.W, 0, sizeof s.W);
  for (int i = 0; i < kK; ++i) {
    byteDecode(s.U[i], c + i * 32 * kDu, kDu);
    decompressPoly(s.U[i], kDu);
    ntt(s.U[i]);
    byteDecode12(s.S[i], dkPke + i * kPolyBytes);
    mulAddNtt(s.W, s.S[i], s.U[i]);
  }
  invNtt(s.W);
  byteDecode(s.V, c + kCtULen, kDv);
  decompressPoly(s.V, kDv);
  for (int i = 0; i < kN; ++i) s.W.C[i] = subq(s.V.C[i], s.W.C[i]);
  compressPoly(s.W, 1);
  byteEncode(m, s.W, 1);
}

// The modulus check of FIPS 203 section 7.2: every 12-bit value below q.
bool ekModulusOk(const uint8_t ek[kMlkem768PublicLen]) {
  Poly f;
  for (int i = 0; i < kK; ++i) {
    byteDecode(f, ek + i * kPolyBytes, 12);
    for (uint16_t c : f.C)
      if (c >= kQ) return false;
  }
  return true;
}

}  // namespace

gcry_error_t mlkemKeypairDerand(const uint8_t d[32], const uint8_t z[32], uint8_t ek[kMlkem768PublicLen],
                                uint8_t dk[kMlkem768SecretLen]) {
  // dk = dk_PKE || ek || H(ek) || z
  if (gcry_error_t e = pkeKeyGen(d, ek, dk)) {
    wipeMemory(dk, kMlkem768SecretLen);
    return e;
  }
  std::memcpy(dk + kPkeSecretLen, ek, kMlkem768PublicLen);
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_256, dk + kPkeSecretLen + kMlkem768PublicLen, ek, kMlkem768PublicLen)) {
    wipeMemory(dk, kMlkem768SecretLen);
    return e;
  }
  std::memcpy(dk + kMlkem768SecretLen - 32, z, 32);
  return 0;
}

gcry_error_t mlkemEncapDerand(const uint8_t ek[kMlkem768PublicLen], const uint8_t m[32],
                              uint8_t c[kMlkem768CiphertextLen], uint8_t shared[kMlkem768SharedLen]) {
  if (!ekModulusOk(ek)) return gcry_error(GPG_ERR_INV_VALUE);
  struct {
    uint8_t In[64];  // m || H(ek)
    uint8_t KR[64];  // K || r
  } s;
  WipeOnExit ws{s};
  std::memcpy(s.In, m, 32);
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_256, s.In + 32, ek, kMlkem768PublicLen)) return e;
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_512, s.KR, s.In, sizeof s.In)) return e;
  if (gcry_error_t e = pkeEncrypt(ek, m, s.KR + 32, c)) return e;
  std::memcpy(shared, s.KR, 32);
  return 0;
}

gcry_error_t kemKeypair(KemAlgo algo, void* pubkey, size_t pubkeyLen, void* seckey, size_t seckeyLen) {
  if (algo != KemAlgo::Mlkem768 || pubkeyLen != kMlkem768PublicLen || seckeyLen != kMlkem768SecretLen)
    return gcry_error(GPG_ERR_INV_ARG);
  uint8_t dz[64];
  WipeOnExit w{dz};
  randomBytes(dz, sizeof dz);
  return mlkemKeypairDerand(dz, dz + 32, static_cast<uint8_t*>(pubkey), static_cast<uint8_t*>(seckey));
}

gcry_error_t kemEncap(KemAlgo algo, const void* pubkey, size_t pubkeyLen, void* ciphertext, size_t ciphertextLen,
                      void* shared, size_t sharedLen, const void* optional, size_t optionalLen) {
  if (algo != KemAlgo::Mlkem768 || pubkeyLen != kMlkem768PublicLen || ciphertextLen != kMlkem768CiphertextLen ||
      sharedLen != kMlkem768SharedLen || optional != nullptr || optionalLen != 0)
    return gcry_error(GPG_ERR_INV_ARG);
  uint8_t m[32];
  WipeOnExit w{m};
  randomBytes(m, sizeof m);
  return mlkemEncapDerand(static_cast<const uint8_t*>(pubkey), m, static_cast<uint8_t*>(ciphertext),
                          static_cast<uint8_t*>(shared));
}

gcry_error_t kemDecap(KemAlgo algo, const void* seckey, size_t seckeyLen, const void* ciphertext,
                      size_t ciphertextLen, void* shared, size_t sharedLen, const void* optional,
                      size_t optionalLen) {
  if (algo != KemAlgo::Mlkem768 || seckeyLen != kMlkem768SecretLen || ciphertextLen != kMlkem768CiphertextLen ||
      sharedLen != kMlkem768SharedLen || optional != nullptr || optionalLen != 0)
    return gcry_error(GPG_ERR_INV_ARG);
  const auto* dk = static_cast<const uint8_t*>(seckey);
  const auto* c = static_cast<const uint8_t*>(ciphertext);
  const uint8_t* dkPke = dk;
  const uint8_t* ek = dk + kPkeSecretLen;
  const uint8_t* h = ek + kMlkem768PublicLen;
  const uint8_t* z = h + 32;

  // The hash check of FIPS 203 section 7.3; it reads only the public half.
  uint8_t hCheck[32];
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_256, hCheck, ek, kMlkem768PublicLen)) return e;
  if (std::memcmp(hCheck, h, 32) != 0) return gcry_error(GPG_ERR_INV_VALUE);

  struct {
    uint8_t In[64];  // m' || h
    uint8_t KR[64];  // K' || r'
    uint8_t Reject[32];
    uint8_t C2[kMlkem768CiphertextLen];
  } s;
  WipeOnExit ws{s};
  pkeDecrypt(dkPke, c, s.In);
  std::memcpy(s.In + 32, h, 32);
  if (gcry_error_t e = hashFixed(GCRY_MD_SHA3_512, s.KR, s.In, sizeof s.In)) return e;
  if (gcry_error_t e = shake256(s.Reject, sizeof s.Reject, z, 32, c, kMlkem768CiphertextLen)) return e;
  if (gcry_error_t e = pkeEncrypt(ek, s.In, s.KR + 32, s.C2)) return e;

  // Implicit rejection: K-bar unless the re-encryption matches, chosen by a
  // mask rather than a branch.
  uint32_t diff = 0;
  for (size_t i = 0; i < kMlkem768CiphertextLen; ++i) diff |= uint32_t{c[i]} ^ s.C2[i];
  uint32_t reject = valueBarrier(0u - ((diff | (0u - diff)) >> 31));  // all ones when they differ
  auto* out = static_cast<uint8_t*>(shared);
  for (int i = 0; i < 32; ++i)
    out[i] = static_cast<uint8_t>(s.KR[i] ^ (reject & (s.KR[i] ^ s.Reject[i])));
  return 0;
}

}  // namespace ssh
