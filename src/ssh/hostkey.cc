#include "ssh/hostkey.h"

#include "common/base64.h"
#include "common/text.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/point_check.h"

namespace ssh {

namespace {

struct EcdsaCurve {
  const char* Type;
  const char* Ident;
  const char* GcryCurve;
  KeyKind Kind;
  NistCurve Curve;
  size_t FieldBytes;
  int Hash;
};
constexpr EcdsaCurve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "NIST P-256", KeyKind::Ecdsa256, NistCurve::P256, 32, GCRY_MD_SHA256},
    {"ecdsa-sha2-nistp384", "nistp384", "NIST P-384", KeyKind::Ecdsa384, NistCurve::P384, 48, GCRY_MD_SHA384},
    {"ecdsa-sha2-nistp521", "nistp521", "NIST P-521", KeyKind::Ecdsa521, NistCurve::P521, 66, GCRY_MD_SHA512},
};

const EcdsaCurve* curveOf(KeyKind k) {
  for (const auto& c : kCurves)
    if (c.Kind == k) return &c;
  return nullptr;
}

Error bad(std::string_view what) { return Error{"bad host key: " + std::string(what)}; }

Status pkVerify(gcry_sexp_t key, gcry_sexp_t data, gcry_sexp_t sig) {
  gcry_error_t e = gcry_pk_verify(sig, data, key);
  if (e) return Error{"the server's host key signature does not verify"};
  return okStatus();
}

}  // namespace

Result<std::string_view> hostKeyType(std::string_view blob) {
  std::string_view type;
  if (!getString(blob, type) || type.empty()) return bad("no key type");
  return type;
}

Result<HostKey> parseHostKey(std::string_view blob) {
  HostKey k;
  k.Blob = std::string(blob);
  std::string_view in = blob, type;
  if (!getString(in, type)) return bad("no key type");
  k.Type = std::string(type);
  if (type == "ssh-ed25519") {
    std::string_view q;
    if (!getString(in, q) || q.size() != 32 || !in.empty()) return bad("malformed ssh-ed25519 key");
    if (auto s = checkEd25519Point(q); !s.ok()) return bad(s.error().Message);
    k.Kind = KeyKind::Ed25519;
    k.Q = std::string(q);
    return k;
  }
  for (const auto& c : kCurves) {
    if (type != c.Type) continue;
    std::string_view ident, q;
    if (!getString(in, ident) || ident != c.Ident || !getString(in, q) || !in.empty())
      return bad("malformed " + k.Type + " key");
    if (q.size() != 1 + 2 * c.FieldBytes || q[0] != 4) return bad("malformed " + k.Type + " point");
    if (auto s = checkNistPoint(c.Curve, q); !s.ok()) return bad(k.Type + " " + s.error().Message);
    k.Kind = c.Kind;
    k.Q = std::string(q);
    return k;
  }
  if (type == "ssh-rsa") {
    std::string_view e, n;
    if (!getMpint(in, e) || !getMpint(in, n) || !in.empty()) return bad("malformed ssh-rsa key");
    if (e.empty() || n.empty()) return bad("malformed ssh-rsa key");
    size_t bits = n.size() * 8;
    for (unsigned char top = static_cast<unsigned char>(n[0]); !(top & 0x80); top <<= 1) --bits;
    if (bits < kMinRsaBits)
      return bad("RSA key of " + std::to_string(bits) + " bits; at least " + std::to_string(kMinRsaBits) +
                 " are required");
    if (bits > 16384) return bad("RSA key too large");
    // A huge public exponent would make each signature check cost seconds.
    if (e.size() > 8) return bad("RSA public exponent too large");
    k.Kind = KeyKind::Rsa;
    k.E = std::string(e);
    k.N = std::string(n);
    return k;
  }
  return bad("unsupported key type");
}

std::string keyTypeFor(std::string_view alg) {
  if (alg == "rsa-sha2-256" || alg == "rsa-sha2-512") return "ssh-rsa";
  if (alg == "ssh-ed25519") return std::string(alg);
  for (const auto& c : kCurves)
    if (alg == c.Type) return std::string(alg);
  return "";
}

Status verifySignature(const HostKey& key, std::string_view alg, std::string_view sigBlob, std::string_view data) {
  std::string_view in = sigBlob, sigAlg, sig;
  if (!getString(in, sigAlg) || !getString(in, sig) || !in.empty())
    return Error{"malformed host key signature"};
  if (sigAlg != alg) return Error{"host key signature of type " + shownServerText(sigAlg) + ", expected " + std::string(alg)};
  if (keyTypeFor(alg) != key.Type) return Error{"host key type does not match the negotiated algorithm"};

  gcry_sexp_t raw = nullptr;
  SexpPtr pub, dat, sg;
  auto build = [&raw](SexpPtr& out, const char* fmt, auto... args) -> bool {
    raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr, fmt, args...) != 0) return false;
    out.reset(raw);
    return true;
  };
  switch (key.Kind) {
    case KeyKind::Ed25519: {
      if (sig.size() != 64) return Error{"malformed ssh-ed25519 signature"};
      if (!build(pub, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", int(key.Q.size()), key.Q.data()) ||
          !build(dat, "(data(flags eddsa)(hash-algo sha512)(value %b))", int(data.size()), data.data()) ||
          !build(sg, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32, sig.data() + 32))
        return Error{"cannot check the host key signature"};
      break;
    }
    case KeyKind::Ecdsa256:
    case KeyKind::Ecdsa384:
    case KeyKind::Ecdsa521: {
      const EcdsaCurve* c = curveOf(key.Kind);
      std::string_view rs = sig, r, s;
      if (!getMpint(rs, r) || !getMpint(rs, s) || !rs.empty() || r.empty() || s.empty() ||
          r.size() > c->FieldBytes || s.size() > c->FieldBytes)
        return Error{"malformed " + key.Type + " signature"};
      std::string h = digest(c->Hash, data);
      MpiPtr hm = mpiFromBytes(h), rm = mpiFromBytes(r), sm = mpiFromBytes(s);
      if (!build(pub, "(public-key(ecc(curve %s)(q %b)))", c->GcryCurve, int(key.Q.size()), key.Q.data()) ||
          !build(dat, "(data(flags raw)(value %m))", hm.get()) ||
          !build(sg, "(sig-val(ecdsa(r %m)(s %m)))", rm.get(), sm.get()))
        return Error{"cannot check the host key signature"};
      break;
    }
    case KeyKind::Rsa: {
      if (sig.empty() || sig.size() > key.N.size()) return Error{"malformed RSA signature"};
      int md = alg == "rsa-sha2-512" ? GCRY_MD_SHA512 : GCRY_MD_SHA256;
      std::string h = digest(md, data);
      MpiPtr n = mpiFromBytes(key.N), e = mpiFromBytes(key.E), s = mpiFromBytes(sig);
      if (!build(pub, "(public-key(rsa(n %m)(e %m)))", n.get(), e.get()) ||
          !build(dat, "(data(flags pkcs1)(hash %s %b))", md == GCRY_MD_SHA512 ? "sha512" : "sha256", int(h.size()),
                 h.data()) ||
          !build(sg, "(sig-val(rsa(s %m)))", s.get()))
        return Error{"cannot check the host key signature"};
      break;
    }
  }
  return pkVerify(pub.get(), dat.get(), sg.get());
}

std::string fingerprintSha256(std::string_view blob) {
  std::string b64 = base64Encode(digest(GCRY_MD_SHA256, blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace ssh
