#include "ssh/kex_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/dh_groups.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string randomString(size_t n) {
  std::string s(n, '\0');
  randomBytes(s.data(), n);
  return s;
}

// The server's half of each exchange, computed here with libgcrypt.
struct ServerSide {
  std::string Public, Shared;
};

const char* curveOf(KexKind k) {
  return k == KexKind::EcdhP256 ? "NIST P-256" : k == KexKind::EcdhP384 ? "NIST P-384" : "NIST P-521";
}
size_t fieldOf(KexKind k) { return k == KexKind::EcdhP256 ? 32 : k == KexKind::EcdhP384 ? 48 : 66; }

std::string padTo(std::string b, size_t n) {
  if (b.size() < n) b.insert(0, n - b.size(), '\0');
  return b;
}

MpiPtr primeOf(KexKind k) {
  const char* hex = k == KexKind::Dh14 ? kGroup14Hex : k == KexKind::Dh16 ? kGroup16Hex : kGroup18Hex;
  gcry_mpi_t p = nullptr;
  EXPECT_EQ(gcry_mpi_scan(&p, GCRYMPI_FMT_HEX, hex, 0, nullptr), 0u);
  return MpiPtr(p);
}

ServerSide serverSide(const KexMethod& m, std::string_view clientPublic) {
  ServerSide s;
  switch (m.Kind) {
    case KexKind::X25519: {
      std::string d = randomString(32);
      unsigned char base[32] = {9}, q[32], k[32];
      EXPECT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, q, reinterpret_cast<unsigned char*>(d.data()), base), 0u);
      EXPECT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, k, reinterpret_cast<unsigned char*>(d.data()),
                                   reinterpret_cast<const unsigned char*>(clientPublic.data())),
                0u);
      s.Public.assign(reinterpret_cast<char*>(q), 32);
      s.Shared.assign(reinterpret_cast<char*>(k), 32);
      return s;
    }
    case KexKind::EcdhP256:
    case KexKind::EcdhP384:
    case KexKind::EcdhP521: {
      size_t fb = fieldOf(m.Kind);
      gcry_ctx_t raw = nullptr;
      EXPECT_EQ(gcry_mpi_ec_new(&raw, nullptr, curveOf(m.Kind)), 0u);
      CtxPtr ctx(raw);
      MpiPtr d = mpiFromBytes(randomString(fb - 2));  // below n on every curve
      PointPtr g(gcry_mpi_ec_get_point("g", ctx.get(), 1)), q(gcry_mpi_point_new(0)), c(gcry_mpi_point_new(0)),
          k(gcry_mpi_point_new(0));
      gcry_mpi_ec_mul(q.get(), d.get(), g.get(), ctx.get());
      MpiPtr x(gcry_mpi_new(0)), y(gcry_mpi_new(0)), one(gcry_mpi_set_ui(nullptr, 1));
      EXPECT_EQ(gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), ctx.get()), 0);
      s.Public = "\x04" + padTo(mpiToBytes(x.get()), fb) + padTo(mpiToBytes(y.get()), fb);
      MpiPtr cx = mpiFromBytes(clientPublic.substr(1, fb)), cy = mpiFromBytes(clientPublic.substr(1 + fb));
      gcry_mpi_point_set(c.get(), cx.get(), cy.get(), one.get());
      EXPECT_TRUE(gcry_mpi_ec_curve_point(c.get(), ctx.get())) << "client point not on the curve";
      gcry_mpi_ec_mul(k.get(), d.get(), c.get(), ctx.get());
      EXPECT_EQ(gcry_mpi_ec_get_affine(x.get(), nullptr, k.get(), ctx.get()), 0);
      s.Shared = padTo(mpiToBytes(x.get()), fb);
      return s;
    }
    default: {
      MpiPtr p = primeOf(m.Kind), y = mpiFromBytes(randomString(40)), g(gcry_mpi_set_ui(nullptr, 2)),
             f(gcry_mpi_new(0)), k(gcry_mpi_new(0)), e = mpiFromBytes(clientPublic);
      gcry_mpi_powm(f.get(), g.get(), y.get(), p.get());
      gcry_mpi_powm(k.get(), e.get(), y.get(), p.get());
      s.Public = mpiToBytes(f.get());
      s.Shared = mpiToBytes(k.get());
      return s;
    }
  }
}

const char* const kAllKex[] = {"curve25519-sha256",   "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
                               "ecdh-sha2-nistp384",  "ecdh-sha2-nistp521",            "diffie-hellman-group14-sha256",
                               "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512"};

TEST(KexExchange, BothSidesAgree) {
  cryptoInit();
  for (const char* name : kAllKex) {
    SCOPED_TRACE(name);
    const KexMethod* m = findKex(name);
    ASSERT_NE(m, nullptr);
    auto e = kexGenerate(*m);
    ASSERT_TRUE(e.ok()) << e.error().Message;
    auto e2 = kexGenerate(*m);
    ASSERT_TRUE(e2.ok());
    EXPECT_NE(e->Public, e2->Public);

    std::string msg = kexInitMessage(*e), expect;
    putU8(expect, kMsgKexEcdhInit);
    if (isDh(*m)) {
      MpiPtr p = primeOf(m->Kind);
      EXPECT_EQ(mpiToBytes(p.get()).size() * 8, m->Kind == KexKind::Dh14 ? 2048u : m->Kind == KexKind::Dh16 ? 4096u : 8192u);
      putMpint(expect, e->Public);
    } else {
      EXPECT_EQ(e->Public.size(), m->Kind == KexKind::X25519 ? 32u : 1 + 2 * fieldOf(m->Kind));
      putString(expect, e->Public);
    }
    EXPECT_EQ(msg, expect);

    ServerSide s = serverSide(*m, e->Public);
    auto k = kexShared(*e, s.Public);
    ASSERT_TRUE(k.ok()) << k.error().Message;
    EXPECT_EQ(*k, s.Shared);
  }
}

TEST(KexExchange, X25519KnownAnswer) {
  cryptoInit();
  // RFC 7748 section 5.2: the scalar's clamping is the library's job.
  Ephemeral e;
  e.Method = findKex("curve25519-sha256");
  e.Secret = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto k = kexShared(e, fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(k.ok()) << k.error().Message;
  EXPECT_EQ(*k, fromHex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

TEST(KexExchange, BadServerValuesFail) {
  cryptoInit();
  std::map<std::string, Ephemeral> ours;  // one per method: DH keys are slow to make
  auto refuse = [&ours](const char* method, const std::string& server, const char* what) {
    SCOPED_TRACE(std::string(method) + ": " + what);
    if (!ours.count(method)) {
      auto e = kexGenerate(*findKex(method));
      ASSERT_TRUE(e.ok());
      ours.emplace(method, std::move(e).value());
    }
    EXPECT_FALSE(kexShared(ours.at(method), server).ok());
  };
  std::string zero32(32, '\0');
  refuse("curve25519-sha256", zero32, "zero point");
  refuse("curve25519-sha256", "\x01" + std::string(31, '\0'), "order-4 point 1");
  refuse("curve25519-sha256", "\xec" + std::string(30, '\xff') + "\x7f", "order-2 point p-1");
  refuse("curve25519-sha256", std::string(31, '\x09'), "31 bytes");
  refuse("curve25519-sha256", std::string(33, '\x09'), "33 bytes");

  for (const char* name : {"diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512"}) {
    MpiPtr p = primeOf(findKex(name)->Kind), v(gcry_mpi_new(0));
    refuse(name, "", "f = 0");
    refuse(name, "\x01", "f = 1");
    gcry_mpi_sub_ui(v.get(), p.get(), 1);
    refuse(name, mpiToBytes(v.get()), "f = p-1");
    refuse(name, mpiToBytes(p.get()), "f = p");
    gcry_mpi_add_ui(v.get(), p.get(), 2);
    refuse(name, mpiToBytes(v.get()), "f = p+2");
    refuse(name, std::string(1100, '\xff'), "f far above p");
    // Just inside the range.
    gcry_mpi_sub_ui(v.get(), p.get(), 2);
    for (const std::string& f : {std::string("\x02"), mpiToBytes(v.get())}) {
      auto k = kexShared(ours.at(name), f);
      EXPECT_TRUE(k.ok()) << name << ": " << k.error().Message;
    }
  }

  for (const char* name : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
    const KexMethod* m = findKex(name);
    size_t fb = fieldOf(m->Kind);
    auto other = kexGenerate(*m);
    ASSERT_TRUE(other.ok());
    const std::string good = other->Public;
    std::string v = good;
    v.back() = static_cast<char>(v.back() ^ 1);
    refuse(name, v, "y changed");
    refuse(name, good.substr(0, good.size() - 1), "short");
    refuse(name, good + std::string(1, '\0'), "long");
    refuse(name, good.substr(0, 1 + fb), "x alone");
    v = good;
    v[0] = 0x02;
    refuse(name, v, "not 0x04");
    refuse(name, "\x04" + std::string(2 * fb, '\0'), "(0, 0)");
    refuse(name, "", "empty");
    gcry_ctx_t raw = nullptr;
    ASSERT_EQ(gcry_mpi_ec_new(&raw, nullptr, curveOf(m->Kind)), 0u);
    CtxPtr ctx(raw);
    MpiPtr p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
    refuse(name, "\x04" + padTo(mpiToBytes(p.get()), fb) + good.substr(1 + fb), "x = p");
    if (m->Kind == KexKind::EcdhP521) {
      // The field has room above p here: x + p and y + p are the same point
      // modulo p, so only a range check refuses them.
      MpiPtr x = mpiFromBytes(good.substr(1, fb)), y = mpiFromBytes(good.substr(1 + fb));
      gcry_mpi_add(x.get(), x.get(), p.get());
      gcry_mpi_add(y.get(), y.get(), p.get());
      ASSERT_EQ(mpiToBytes(x.get()).size(), fb);
      refuse(name, "\x04" + padTo(mpiToBytes(x.get()), fb) + good.substr(1 + fb), "x + p");
      refuse(name, good.substr(0, 1 + fb) + padTo(mpiToBytes(y.get()), fb), "y + p");
    }
  }
}

TEST(KexExchange, ParseReply) {
  std::string hk = "host key blob", sig = "signature blob";
  std::string ecdh, dh;
  putU8(ecdh, kMsgKexEcdhReply);
  putString(ecdh, hk);
  putString(ecdh, std::string(32, '\x80'));
  putString(ecdh, sig);
  putU8(dh, kMsgKexEcdhReply);
  putString(dh, hk);
  putMpint(dh, std::string(256, '\x80'));
  putString(dh, sig);
  const KexMethod& x = *findKex("curve25519-sha256");
  const KexMethod& d = *findKex("diffie-hellman-group14-sha256");
  auto r = parseKexReply(ecdh, x);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->HostKeyBlob, hk);
  EXPECT_EQ(r->ServerPublic, std::string(32, '\x80'));
  EXPECT_EQ(r->Signature, sig);
  r = parseKexReply(dh, d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ServerPublic, std::string(256, '\x80'));
  // A negative f does not parse as an mpint.
  EXPECT_FALSE(parseKexReply(ecdh.substr(0, 4 + 1 + hk.size()) + std::string("\0\0\0\x01\x80", 5) + ecdh.substr(4 + 1 + hk.size() + 36), d).ok());
  for (const std::string* p : {&ecdh, &dh})
    for (size_t n = 0; n < p->size(); ++n) EXPECT_FALSE(parseKexReply(p->substr(0, n), p == &dh ? d : x).ok()) << n;
  EXPECT_FALSE(parseKexReply(ecdh + "x", x).ok());
  std::string wrongType = ecdh;
  wrongType[0] = static_cast<char>(kMsgKexInit);
  EXPECT_FALSE(parseKexReply(wrongType, x).ok());
}

}  // namespace
}  // namespace ssh
