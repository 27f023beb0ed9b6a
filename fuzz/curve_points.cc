// Curve points a hostile server would pick: real points of Ed25519 and the
// NIST curves with small coordinates (or their negations), small-order and
// off-curve values, built here from a few input bytes, since random bytes
// are almost never on a curve. Each goes everywhere the program verifies or
// computes with a server's key or public value: the host key parser and
// signature check, the ECDH and X25519 shared secret. Nothing may abort.
#include <memory>
#include <string>

#include "check.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/hostkey.h"
#include "ssh/kex_methods.h"

namespace {

std::string fixedBig(gcry_mpi_t m, size_t len) {
  std::string b = mpiToBytes(m);
  if (b.size() < len) b.insert(0, len - b.size(), '\0');
  return b.substr(b.size() - len);
}
std::string fixedLittle(gcry_mpi_t m, size_t len) {
  std::string b = fixedBig(m, len);
  return std::string(b.rbegin(), b.rend());
}

// A value the server controls: small, or p minus small, or raw input.
MpiPtr pickValue(Cursor& c, gcry_mpi_t p) {
  uint8_t how = c.byte();
  size_t len = 1 + c.byte() % 24;  // at most 192 bits
  MpiPtr v = mpiFromBytes(c.take(len));
  if (how & 1) gcry_mpi_sub(v.get(), p, v.get());
  if (how & 2) gcry_mpi_add_ui(v.get(), v.get(), how >> 2);
  gcry_mpi_mod(v.get(), v.get(), p);
  return v;
}

// Square root modulo p = 3 mod 4 (the NIST primes); false if none.
bool sqrt3mod4(gcry_mpi_t out, gcry_mpi_t a, gcry_mpi_t p) {
  MpiPtr e = mpiNew(), sq = mpiNew();
  gcry_mpi_add_ui(e.get(), p, 1);
  gcry_mpi_rshift(e.get(), e.get(), 2);
  gcry_mpi_powm(out, a, e.get(), p);
  gcry_mpi_mulm(sq.get(), out, out, p);
  return gcry_mpi_cmp(sq.get(), a) == 0;
}

// Square root modulo 2^255 - 19 (p = 5 mod 8); false if none.
bool sqrt25519(gcry_mpi_t out, gcry_mpi_t a, gcry_mpi_t p) {
  MpiPtr e = mpiNew(), sq = mpiNew();
  gcry_mpi_add_ui(e.get(), p, 3);
  gcry_mpi_rshift(e.get(), e.get(), 3);
  gcry_mpi_powm(out, a, e.get(), p);
  gcry_mpi_mulm(sq.get(), out, out, p);
  if (gcry_mpi_cmp(sq.get(), a) == 0) return true;
  MpiPtr i = mpiNew(), two = mpiFromUint(2);
  gcry_mpi_sub_ui(e.get(), p, 1);
  gcry_mpi_rshift(e.get(), e.get(), 2);
  gcry_mpi_powm(i.get(), two.get(), e.get(), p);
  gcry_mpi_mulm(out, out, i.get(), p);
  gcry_mpi_mulm(sq.get(), out, out, p);
  return gcry_mpi_cmp(sq.get(), a) == 0;
}

constexpr char kP25519[] = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
constexpr char kEdD[] = "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3";

// An Ed25519 encoding: the chosen value as x (y solved for) or as y, with
// either sign; off the curve when no partner exists.
std::string edPoint(Cursor& c) {
  MpiPtr p = mpiFromHex(kP25519), d = mpiFromHex(kEdD), one = mpiFromUint(1);
  uint8_t mode = c.byte();
  MpiPtr v = pickValue(c, p.get());
  MpiPtr x = mpiNew(), y = mpiNew(), t = mpiNew(), u = mpiNew();
  if (mode & 1) {
    // y^2 = (1 + x^2) / (1 - d x^2)
    gcry_mpi_set(x.get(), v.get());
    gcry_mpi_mulm(t.get(), x.get(), x.get(), p.get());
    gcry_mpi_addm(u.get(), one.get(), t.get(), p.get());
    gcry_mpi_mulm(t.get(), t.get(), d.get(), p.get());
    gcry_mpi_subm(t.get(), one.get(), t.get(), p.get());
    if (gcry_mpi_invm(t.get(), t.get(), p.get())) {
      gcry_mpi_mulm(u.get(), u.get(), t.get(), p.get());
      sqrt25519(y.get(), u.get(), p.get());
    }
  } else {
    gcry_mpi_set(y.get(), v.get());
    gcry_mpi_mulm(t.get(), y.get(), y.get(), p.get());
    gcry_mpi_subm(u.get(), t.get(), one.get(), p.get());
    gcry_mpi_mulm(t.get(), t.get(), d.get(), p.get());
    gcry_mpi_addm(t.get(), t.get(), one.get(), p.get());
    if (gcry_mpi_invm(t.get(), t.get(), p.get())) {
      gcry_mpi_mulm(u.get(), u.get(), t.get(), p.get());
      sqrt25519(x.get(), u.get(), p.get());
    }
  }
  if (mode & 2) gcry_mpi_sub(y.get(), p.get(), y.get());
  if (mode & 4) gcry_mpi_sub(x.get(), p.get(), x.get());
  gcry_mpi_mod(x.get(), x.get(), p.get());
  gcry_mpi_mod(y.get(), y.get(), p.get());
  if (mode & 8) gcry_mpi_add(y.get(), y.get(), p.get());  // non-canonical, if it fits
  std::string q = fixedLittle(y.get(), 32);
  q[31] = static_cast<char>(q[31] & 0x7f);
  if (gcry_mpi_test_bit(x.get(), 0) != (mode & 16 ? 0 : 1)) q[31] = static_cast<char>(q[31] | 0x80);
  return q;
}

struct Nist {
  const char* Curve;
  const char* KeyType;
  const char* Ident;
  const char* Kex;
  size_t FieldBytes;
};
constexpr Nist kNist[] = {
    {"NIST P-256", "ecdsa-sha2-nistp256", "nistp256", "ecdh-sha2-nistp256", 32},
    {"NIST P-384", "ecdsa-sha2-nistp384", "nistp384", "ecdh-sha2-nistp384", 48},
    {"NIST P-521", "ecdsa-sha2-nistp521", "nistp521", "ecdh-sha2-nistp521", 66},
};

std::string nistPoint(Cursor& c, const Nist& n) {
  gcry_ctx_t raw = nullptr;
  FUZZ_CHECK(gcry_mpi_ec_new(&raw, nullptr, n.Curve) == 0);
  CtxPtr ctx(raw);
  MpiPtr p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1)), a(gcry_mpi_ec_get_mpi("a", ctx.get(), 1)),
      b(gcry_mpi_ec_get_mpi("b", ctx.get(), 1));
  uint8_t mode = c.byte();
  MpiPtr x = pickValue(c, p.get()), y = mpiNew(), r = mpiNew();
  gcry_mpi_mulm(r.get(), x.get(), x.get(), p.get());
  gcry_mpi_addm(r.get(), r.get(), a.get(), p.get());
  gcry_mpi_mulm(r.get(), r.get(), x.get(), p.get());
  gcry_mpi_addm(r.get(), r.get(), b.get(), p.get());
  sqrt3mod4(y.get(), r.get(), p.get());
  if (mode & 1) gcry_mpi_sub(y.get(), p.get(), y.get());
  if (mode & 2) gcry_mpi_add(x.get(), x.get(), p.get());  // not below p, where it fits
  return "\x04" + fixedBig(x.get(), n.FieldBytes) + fixedBig(y.get(), n.FieldBytes);
}

std::string blob(std::string_view type, std::string_view ident, std::string_view q) {
  std::string out;
  ssh::putString(out, type);
  if (!ident.empty()) ssh::putString(out, ident);
  ssh::putString(out, q);
  return out;
}

constexpr char kSigned[] = "pelmo fuzz exchange hash 0123456";

void verifyWith(const std::string& keyBlob, std::string_view alg, const std::string& rawSig) {
  auto key = ssh::parseHostKey(keyBlob);
  if (!key.ok()) return;
  std::string sig;
  ssh::putString(sig, alg);
  ssh::putString(sig, rawSig);
  (void)ssh::verifySignature(*key, alg, sig, std::string_view(kSigned, sizeof kSigned - 1));
}

// Our own ephemeral keys, once: the shared-secret code runs on them.
std::unique_ptr<ssh::Ephemeral> x25519, ecdh[3];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  auto e = ssh::kexGenerate(*ssh::findKex("curve25519-sha256"));
  FUZZ_CHECK(e.ok());
  x25519 = std::make_unique<ssh::Ephemeral>(std::move(e).value());
  for (size_t i = 0; i < 3; ++i) {
    auto n = ssh::kexGenerate(*ssh::findKex(kNist[i].Kex));
    FUZZ_CHECK(n.ok());
    ecdh[i] = std::make_unique<ssh::Ephemeral>(std::move(n).value());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  switch (c.byte() % 4) {
    case 0: {
      // An Ed25519 host key, and a signature whose R may be such a point.
      std::string q = edPoint(c);
      std::string r = c.byte() & 1 ? edPoint(c) : std::string(c.take(32));
      r.resize(32, '\0');
      std::string s(c.take(32));
      s.resize(32, '\0');
      verifyWith(blob("ssh-ed25519", "", q), "ssh-ed25519", r + s);
      break;
    }
    case 1: {
      const Nist& n = kNist[c.byte() % 3];
      std::string q = nistPoint(c, n);
      std::string sig;
      ssh::putMpint(sig, c.take(1 + c.byte() % n.FieldBytes));
      ssh::putMpint(sig, c.take(1 + c.byte() % n.FieldBytes));
      verifyWith(blob(n.KeyType, n.Ident, q), n.KeyType, sig);
      break;
    }
    case 2: {
      size_t i = c.byte() % 3;
      (void)ssh::kexShared(*ecdh[i], nistPoint(c, kNist[i]));
      break;
    }
    default: {
      // X25519 takes any 32 bytes; small values, p minus small, and values
      // above p are the ones worth a look.
      MpiPtr p = mpiFromHex(kP25519);
      MpiPtr u = pickValue(c, p.get());
      if (c.byte() & 1) gcry_mpi_add(u.get(), u.get(), p.get());
      std::string le = fixedLittle(u.get(), 32);
      if (c.byte() & 1) le[31] = static_cast<char>(le[31] | 0x80);
      auto k = ssh::kexShared(*x25519, le);
      if (k.ok()) FUZZ_CHECK(k->size() == 32);
      break;
    }
  }
  return 0;
}
