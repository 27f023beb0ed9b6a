#include "ssh/kex_methods.h"

#include <algorithm>

#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/dh_groups.h"
#include "ssh/kex_hybrid.h"
#include "ssh/messages.h"
#include "ssh/point_check.h"

namespace ssh {

namespace {

const char* curveName(KexKind k) {
  switch (k) {
    case KexKind::EcdhP256:
      return "NIST P-256";
    case KexKind::EcdhP384:
      return "NIST P-384";
    case KexKind::EcdhP521:
      return "NIST P-521";
    default:
      return nullptr;
  }
}

NistCurve nistCurve(KexKind k) {
  return k == KexKind::EcdhP256 ? NistCurve::P256 : k == KexKind::EcdhP384 ? NistCurve::P384 : NistCurve::P521;
}

size_t fieldBytes(KexKind k) { return k == KexKind::EcdhP256 ? 32 : k == KexKind::EcdhP384 ? 48 : 66; }

const char* groupHex(KexKind k) {
  switch (k) {
    case KexKind::Dh14:
      return kGroup14Hex;
    case KexKind::Dh16:
      return kGroup16Hex;
    default:
      return kGroup18Hex;
  }
}

MpiPtr groupPrime(KexKind k) { return mpiFromHex(groupHex(k)); }

// A big-endian number of exactly `len` bytes, zeros in front.
std::string fixedBytes(gcry_mpi_t m, size_t len) {
  std::string b = mpiToBytes(m);
  if (b.size() < len) b.insert(0, len - b.size(), '\0');
  return b;
}

Result<CtxPtr> curveContext(KexKind k) {
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t e = gcry_mpi_ec_new(&ctx, nullptr, curveName(k))) return Error{"ecdh: " + gcryText(e)};
  return CtxPtr(ctx);
}

}  // namespace

Ephemeral::~Ephemeral() { wipe(Secret); }

Result<Ephemeral> kexGenerate(const KexMethod& m) {
  Ephemeral e;
  e.Method = &m;
  switch (m.Kind) {
    case KexKind::Mlkem768X25519:
      return hybridGenerate(m);
    case KexKind::X25519: {
      e.Secret.resize(32);
      randomBytes(e.Secret.data(), 32);
      unsigned char base[32] = {9};
      e.Public.resize(32);
      if (gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, reinterpret_cast<unsigned char*>(e.Public.data()),
                                                reinterpret_cast<const unsigned char*>(e.Secret.data()), base))
        return Error{"x25519: " + gcryText(err)};
      return e;
    }
    case KexKind::EcdhP256:
    case KexKind::EcdhP384:
    case KexKind::EcdhP521: {
      auto ctx = curveContext(m.Kind);
      if (!ctx.ok()) return ctx.error();
      MpiPtr n(gcry_mpi_ec_get_mpi("n", ctx->get(), 1));
      PointPtr g(gcry_mpi_ec_get_point("g", ctx->get(), 1));
      if (!n || !g) return Error{"ecdh: curve parameters missing"};
      // d uniform enough in [1, n-1]: 64 extra random bits, reduced.
      size_t nbytes = fieldBytes(m.Kind) + 8;
      std::string r(nbytes, '\0');
      randomBytes(r.data(), r.size());
      MpiPtr d = mpiFromBytes(r);
      wipe(r);
      MpiPtr nm1(gcry_mpi_new(0));
      gcry_mpi_sub_ui(nm1.get(), n.get(), 1);
      gcry_mpi_mod(d.get(), d.get(), nm1.get());
      gcry_mpi_add_ui(d.get(), d.get(), 1);
      PointPtr q(gcry_mpi_point_new(0));
      gcry_mpi_ec_mul(q.get(), d.get(), g.get(), ctx->get());
      MpiPtr x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
      if (gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), ctx->get()) != 0) return Error{"ecdh: bad public point"};
      size_t fb = fieldBytes(m.Kind);
      e.Public = std::string(1, '\x04') + fixedBytes(x.get(), fb) + fixedBytes(y.get(), fb);
      e.Secret = mpiToBytes(d.get());
      return e;
    }
    case KexKind::Dh14:
    case KexKind::Dh16:
    case KexKind::Dh18: {
      MpiPtr p = groupPrime(m.Kind);
      // A 512-bit exponent is far above the groups' strength.
      std::string r(64, '\0');
      randomBytes(r.data(), r.size());
      r[0] = static_cast<char>(r[0] | 0x80);
      MpiPtr x = mpiFromBytes(r);
      wipe(r);
      MpiPtr g(gcry_mpi_set_ui(nullptr, 2)), ev(gcry_mpi_new(0));
      gcry_mpi_powm(ev.get(), g.get(), x.get(), p.get());
      e.Public = mpiToBytes(ev.get());
      e.Secret = mpiToBytes(x.get());
      return e;
    }
  }
  return Error{"unknown key exchange"};
}

std::string kexInitMessage(const Ephemeral& e) {
  std::string out;
  putU8(out, kMsgKexEcdhInit);
  if (isDh(*e.Method))
    putMpint(out, e.Public);
  else
    putString(out, e.Public);
  return out;
}

Result<KexReply> parseKexReply(std::string_view payload, const KexMethod& m) {
  std::string_view in = payload, hk, pub, sig;
  uint8_t type;
  if (!getU8(in, type) || type != kMsgKexEcdhReply || !getString(in, hk)) return Error{"malformed key exchange reply"};
  bool ok = isDh(m) ? getMpint(in, pub) : getString(in, pub);
  if (!ok || !getString(in, sig) || !in.empty()) return Error{"malformed key exchange reply"};
  return KexReply{std::string(hk), std::string(pub), std::string(sig)};
}

Result<std::string> kexShared(const Ephemeral& e, std::string_view server) {
  const KexMethod& m = *e.Method;
  switch (m.Kind) {
    case KexKind::Mlkem768X25519:
      return hybridShared(e, server);
    case KexKind::X25519: {
      if (server.size() != 32) return Error{"bad curve25519 public value from the server"};
      if (auto s = checkX25519Value(server); !s.ok()) return Error{"the server's curve25519 value: " + s.error().Message};
      unsigned char out[32];
      if (gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out,
                                                reinterpret_cast<const unsigned char*>(e.Secret.data()),
                                                reinterpret_cast<const unsigned char*>(server.data())))
        return Error{"x25519: " + gcryText(err)};
      unsigned char acc = 0;
      for (unsigned char b : out) acc |= b;
      if (acc == 0) return Error{"the server's curve25519 value gives an all-zero shared secret"};
      std::string k(reinterpret_cast<char*>(out), 32);
      std::fill(out, out + 32, 0);
      return k;
    }
    case KexKind::EcdhP256:
    case KexKind::EcdhP384:
    case KexKind::EcdhP521: {
      size_t fb = fieldBytes(m.Kind);
      if (server.size() != 1 + 2 * fb || server[0] != 4) return Error{"bad ECDH public value from the server"};
      if (auto s = checkNistPoint(nistCurve(m.Kind), server); !s.ok())
        return Error{"the server's ECDH value: " + s.error().Message};
      auto ctx = curveContext(m.Kind);
      if (!ctx.ok()) return ctx.error();
      MpiPtr x = mpiFromBytes(server.substr(1, fb)), y = mpiFromBytes(server.substr(1 + fb, fb));
      MpiPtr one(gcry_mpi_set_ui(nullptr, 1));
      PointPtr q(gcry_mpi_point_set(nullptr, x.get(), y.get(), one.get()));
      MpiPtr d = mpiFromBytes(e.Secret);
      PointPtr s(gcry_mpi_point_new(0));
      gcry_mpi_ec_mul(s.get(), d.get(), q.get(), ctx->get());
      MpiPtr sx(gcry_mpi_new(0));
      if (gcry_mpi_ec_get_affine(sx.get(), nullptr, s.get(), ctx->get()) != 0)
        return Error{"the server's ECDH point gives no shared secret"};
      return fixedBytes(sx.get(), fb);
    }
    case KexKind::Dh14:
    case KexKind::Dh16:
    case KexKind::Dh18: {
      MpiPtr p = groupPrime(m.Kind);
      MpiPtr f = mpiFromBytes(server);
      MpiPtr pm1(gcry_mpi_new(0));
      gcry_mpi_sub_ui(pm1.get(), p.get(), 1);
      if (gcry_mpi_cmp_ui(f.get(), 1) <= 0 || gcry_mpi_cmp(f.get(), pm1.get()) >= 0)
        return Error{"the server's DH value is outside (1, p-1)"};
      MpiPtr x = mpiFromBytes(e.Secret), k(gcry_mpi_new(0));
      gcry_mpi_powm(k.get(), f.get(), x.get(), p.get());
      return mpiToBytes(k.get());
    }
  }
  return Error{"unknown key exchange"};
}

}  // namespace ssh
