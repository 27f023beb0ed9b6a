#include "ssh/hostkey.h"

#include <gtest/gtest.h>

#include <map>

#include "common/base64.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"

namespace ssh {
namespace {

std::string b64(const char* text) { return *base64Decode(text); }

// A 1024-bit RSA key made by ssh-keygen: the smallest size we accept.
const char kRsa1024[] =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC/DvgMs1/E2PVvhFbZK4+ecQEDgBBZ/KxmBpyoku3aLIJMWvS366p4kOHutnK07+bbQpvh9fKey/"
    "3WK0mGipa9D1DoaEqC1rMCmQyqzr39pgUcakWT8loTMSlkJyI6HVNcDGq3MOSAZ1zQyQIpk1ZXHqHS8Bp8vuhmyN6EnjR+Uw==";

std::string sexpData(gcry_sexp_t from, const char* token) {
  SexpPtr t(gcry_sexp_find_token(from, token, 0));
  if (!t) return {};
  size_t n = 0;
  const char* d = gcry_sexp_nth_data(t.get(), 1, &n);
  return std::string(d, n);
}

std::string sexpMpi(gcry_sexp_t from, const char* token) {
  SexpPtr t(gcry_sexp_find_token(from, token, 0));
  MpiPtr m(gcry_sexp_nth_mpi(t.get(), 1, GCRYMPI_FMT_USG));
  return mpiToBytes(m.get());
}

std::string padTo(std::string b, size_t n) {
  if (b.size() < n) b.insert(0, n - b.size(), '\0');
  return b;
}

std::string sigBlob(std::string_view alg, std::string_view sig) {
  std::string out;
  putString(out, alg);
  putString(out, sig);
  return out;
}

// A key made here, and its SSH blob and signatures.
struct TestKey {
  std::string Type;
  SexpPtr Secret;
  std::string Blob;

  std::string sign(std::string_view alg, std::string_view data) const {
    gcry_sexp_t d = nullptr, s = nullptr;
    std::string raw;
    if (Type == "ssh-ed25519") {
      EXPECT_EQ(gcry_sexp_build(&d, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", int(data.size()),
                                data.data()),
                0u);
    } else if (Type == "ssh-rsa") {
      const char* h = alg == "rsa-sha2-512" ? "sha512" : "sha256";
      std::string dg = digest(alg == "rsa-sha2-512" ? GCRY_MD_SHA512 : GCRY_MD_SHA256, data);
      EXPECT_EQ(gcry_sexp_build(&d, nullptr, "(data(flags pkcs1)(hash %s %b))", h, int(dg.size()), dg.data()), 0u);
    } else {
      int md = Type.ends_with("256") ? GCRY_MD_SHA256 : Type.ends_with("384") ? GCRY_MD_SHA384 : GCRY_MD_SHA512;
      std::string dg = digest(md, data);
      EXPECT_EQ(gcry_sexp_build(&d, nullptr, "(data(flags raw)(value %b))", int(dg.size()), dg.data()), 0u);
    }
    SexpPtr dat(d);
    EXPECT_EQ(gcry_pk_sign(&s, dat.get(), Secret.get()), 0u);
    SexpPtr sig(s);
    if (Type == "ssh-ed25519") {
      raw = padTo(sexpData(sig.get(), "r"), 32) + padTo(sexpData(sig.get(), "s"), 32);
    } else if (Type == "ssh-rsa") {
      std::string_view in = Blob, t, e, n;
      getString(in, t);
      getMpint(in, e);
      getMpint(in, n);
      raw = padTo(sexpMpi(sig.get(), "s"), n.size());
    } else {
      putMpint(raw, sexpMpi(sig.get(), "r"));
      putMpint(raw, sexpMpi(sig.get(), "s"));
    }
    return sigBlob(alg, raw);
  }
};

TestKey makeKey(const std::string& type, const char* genkey) {
  TestKey k;
  k.Type = type;
  gcry_sexp_t params = nullptr, key = nullptr;
  EXPECT_EQ(gcry_sexp_build(&params, nullptr, genkey), 0u);
  SexpPtr p(params);
  EXPECT_EQ(gcry_pk_genkey(&key, p.get()), 0u);
  SexpPtr whole(key);
  k.Secret.reset(gcry_sexp_find_token(whole.get(), "private-key", 0));
  SexpPtr pub(gcry_sexp_find_token(whole.get(), "public-key", 0));
  putString(k.Blob, type);
  if (type == "ssh-rsa") {
    putMpint(k.Blob, sexpMpi(pub.get(), "e"));
    putMpint(k.Blob, sexpMpi(pub.get(), "n"));
  } else if (type == "ssh-ed25519") {
    std::string q = sexpData(pub.get(), "q");
    if (q.size() == 33 && q[0] == 0x40) q.erase(0, 1);
    putString(k.Blob, q);
  } else {
    putString(k.Blob, type.substr(11));  // "nistp256"
    putString(k.Blob, sexpData(pub.get(), "q"));
  }
  return k;
}

// Keys are made once per process and only when a test asks for them: RSA
// key generation is slow.
class HostKeys : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cryptoInit();
    keys_ = new std::map<std::string, TestKey>;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static const TestKey& key(const std::string& name) {
    static const std::map<std::string, std::pair<const char*, const char*>> genkeys = {
        {"ed25519", {"ssh-ed25519", "(genkey(ecc(curve Ed25519)(flags eddsa)))"}},
        {"p256", {"ecdsa-sha2-nistp256", "(genkey(ecc(curve \"NIST P-256\")))"}},
        {"p256b", {"ecdsa-sha2-nistp256", "(genkey(ecc(curve \"NIST P-256\")))"}},
        {"p384", {"ecdsa-sha2-nistp384", "(genkey(ecc(curve \"NIST P-384\")))"}},
        {"p521", {"ecdsa-sha2-nistp521", "(genkey(ecc(curve \"NIST P-521\")))"}},
        {"rsa2048", {"ssh-rsa", "(genkey(rsa(nbits 4:2048)))"}},
        {"rsa768", {"ssh-rsa", "(genkey(rsa(nbits 3:768)))"}},
    };
    auto it = keys_->find(name);
    if (it == keys_->end()) {
      const auto& [type, genkey] = genkeys.at(name);
      it = keys_->emplace(name, makeKey(type, genkey)).first;
    }
    return it->second;
  }
  static HostKey parsed(const char* name) {
    auto k = parseHostKey(key(name).Blob);
    EXPECT_TRUE(k.ok()) << name << ": " << k.error().Message;
    return k.ok() ? *k : HostKey{};
  }

  static std::map<std::string, TestKey>* keys_;
};
std::map<std::string, TestKey>* HostKeys::keys_ = nullptr;

TEST_F(HostKeys, SignaturesVerifyAndTamperingFails) {
  struct Case {
    const char* Key;
    const char* Alg;
    KeyKind Kind;
  } cases[] = {
      {"ed25519", "ssh-ed25519", KeyKind::Ed25519},          {"p256", "ecdsa-sha2-nistp256", KeyKind::Ecdsa256},
      {"p384", "ecdsa-sha2-nistp384", KeyKind::Ecdsa384},    {"p521", "ecdsa-sha2-nistp521", KeyKind::Ecdsa521},
      {"rsa2048", "rsa-sha2-256", KeyKind::Rsa},             {"rsa2048", "rsa-sha2-512", KeyKind::Rsa},
  };
  std::string h(32, '\0');
  randomBytes(h.data(), h.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " " + c.Alg);
    HostKey hk = parsed(c.Key);
    EXPECT_EQ(hk.Kind, c.Kind);
    EXPECT_EQ(hk.Type, key(c.Key).Type);
    EXPECT_EQ(hk.Blob, key(c.Key).Blob);
    EXPECT_EQ(keyTypeFor(c.Alg), hk.Type);
    const std::string sig = key(c.Key).sign(c.Alg, h);
    auto ok = verifySignature(hk, c.Alg, sig, h);
    ASSERT_TRUE(ok.ok()) << ok.error().Message;

    for (size_t i : {size_t(0), h.size() / 2, h.size() - 1}) {
      std::string d = h;
      d[i] = static_cast<char>(d[i] ^ 0x01);
      EXPECT_FALSE(verifySignature(hk, c.Alg, sig, d).ok()) << "data byte " << i;
    }
    EXPECT_FALSE(verifySignature(hk, c.Alg, sig, h + "x").ok());
    // Bytes spread over the signature proper (after its name), the last included.
    std::vector<size_t> at;
    const size_t from = 4 + std::string_view(c.Alg).size();
    for (size_t i = from; i < sig.size(); i += (sig.size() - from) / 8 + 1) at.push_back(i);
    at.push_back(sig.size() - 1);
    for (size_t i : at) {
      std::string s = sig;
      s[i] = static_cast<char>(s[i] ^ 0x10);
      EXPECT_FALSE(verifySignature(hk, c.Alg, s, h).ok()) << "signature byte " << i;
    }
    EXPECT_FALSE(verifySignature(hk, c.Alg, sig + "x", h).ok()) << "trailing byte";
    EXPECT_FALSE(verifySignature(hk, c.Alg, sig.substr(0, sig.size() - 1), h).ok()) << "cut";
  }
}

TEST_F(HostKeys, AlgorithmMustMatch) {
  const std::string h = "exchange hash";
  const HostKey rsa = parsed("rsa2048"), p256 = parsed("p256"), ed = parsed("ed25519"), other = parsed("p256b");
  const std::string s256 = key("rsa2048").sign("rsa-sha2-256", h);
  std::string_view in = s256, name, raw;
  getString(in, name);
  getString(in, raw);
  // Named for the other hash, or with the other hash negotiated.
  EXPECT_FALSE(verifySignature(rsa, "rsa-sha2-512", s256, h).ok());
  EXPECT_FALSE(verifySignature(rsa, "rsa-sha2-512", sigBlob("rsa-sha2-512", raw), h).ok());
  // A valid signature under another algorithm's name.
  EXPECT_TRUE(verifySignature(rsa, "rsa-sha2-256", s256, h).ok());
  EXPECT_FALSE(verifySignature(rsa, "rsa-sha2-256", sigBlob("rsa-sha2-512", raw), h).ok());
  // SHA-1 RSA signatures are not accepted at all.
  EXPECT_FALSE(verifySignature(rsa, "ssh-rsa", sigBlob("ssh-rsa", raw), h).ok());
  // A key of another type than the algorithm needs.
  const std::string sp = key("p256").sign("ecdsa-sha2-nistp256", h);
  std::string_view pin = sp, pname, praw;
  getString(pin, pname);
  getString(pin, praw);
  EXPECT_FALSE(verifySignature(p256, "ecdsa-sha2-nistp384", sigBlob("ecdsa-sha2-nistp384", praw), h).ok());
  EXPECT_FALSE(verifySignature(ed, "ecdsa-sha2-nistp256", sp, h).ok());
  EXPECT_FALSE(verifySignature(p256, "ssh-ed25519", key("ed25519").sign("ssh-ed25519", h), h).ok());
  EXPECT_FALSE(verifySignature(rsa, "ssh-ed25519", key("ed25519").sign("ssh-ed25519", h), h).ok());
  // Another key of the same type.
  EXPECT_FALSE(verifySignature(other, "ecdsa-sha2-nistp256", sp, h).ok());
  EXPECT_TRUE(verifySignature(p256, "ecdsa-sha2-nistp256", sp, h).ok());
}

// Signatures made by ssh-keygen -Y sign (namespace "file", message
// "pelmo"): OpenSSH's own encodings of each signature type.
TEST(HostKey, VerifiesOpenSshSignatures) {
  cryptoInit();
  struct Case {
    const char* Alg;
    const char* Key;
    const char* Sig;
  } cases[] = {
      {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAINBjH28m3rAmAEz6hweMW9pvqgB6kwr9g4oa6wczb66R",
       "AAAAC3NzaC1lZDI1NTE5AAAAQO86wy35F2pHCOH6LDcmqv58NyMb5+MnPc6uNm5LurwY0bAyp0G/8BwP7Vd8xWU9Zbn6x/"
       "Bcw5fWCctRH6pMKAs="},
      {"ecdsa-sha2-nistp384",
       "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBKdyHkeijyHEkHiPlmM8aBYTAIEXK+heBa/"
       "R79nO5Tj08ut++17QUAhcOywsuiOSG730RWkIdw+N8j3qrRYvpU99T1rsIojgMoVtYpuwQB1ZYrOUpEBRpGV7t0e844XLHQ==",
       "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAABoAAAAMAkiSg3D8dILm/tty35LB/hqQHq+wVrbc05Egcuez/C/"
       "r7U5Y7CxmRvxkeIYEJaaeAAAADAkGl9LrIPG1MqAnasj3DNFVvBk7BoGBFl4SzpamwBlsS87UOCJehYpjHYg2q7jZ7I="},
      {"rsa-sha2-512",
       kRsa1024,
       "AAAADHJzYS1zaGEyLTUxMgAAAIC3RtdEfTycphV5tDq81+06TRUnm/W8oXAOi4fY8PQP+HZeDoeIbPk+RFsTSzVYBJBqGfB7GiM6Idv8TAVXBZrC05YaE+"
       "hsURutm7209STnPpVhBCuMbQhND5eODaCIR0SYDQobqfXt6++uO773FPox3fT/8PyVPXhU3/57drON7Q=="},
  };
  std::string signedData = "SSHSIG";
  putString(signedData, "file");
  putString(signedData, "");
  putString(signedData, "sha512");
  putString(signedData, digest(GCRY_MD_SHA512, "pelmo"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Alg);
    auto k = parseHostKey(b64(c.Key));
    ASSERT_TRUE(k.ok()) << k.error().Message;
    auto v = verifySignature(*k, c.Alg, b64(c.Sig), signedData);
    EXPECT_TRUE(v.ok()) << v.error().Message;
    EXPECT_FALSE(verifySignature(*k, c.Alg, b64(c.Sig), signedData + "x").ok());
  }
}

TEST_F(HostKeys, ParseRefusals) {
  std::vector<std::pair<std::string, std::string>> bad;  // what, blob
  const std::string rsa1024 = b64(kRsa1024);
  for (const char* name : {"ed25519", "p256", "p521", "rsa1024"}) {
    const std::string& blob = name == std::string("rsa1024") ? rsa1024 : key(name).Blob;
    for (size_t n = 0; n < blob.size(); ++n) bad.push_back({std::string(name) + " cut at " + std::to_string(n), blob.substr(0, n)});
    bad.push_back({std::string(name) + " trailing byte", blob + "x"});
  }
  std::string_view in = key("p256").Blob, type, ident, q;
  getString(in, type);
  getString(in, ident);
  getString(in, q);
  auto ecdsa = [](std::string_view t, std::string_view id, std::string_view point) {
    std::string b;
    putString(b, t);
    putString(b, id);
    putString(b, point);
    return b;
  };
  bad.push_back({"curve ident of another curve", ecdsa(type, "nistp384", q)});
  bad.push_back({"P-256 point in a P-384 key", ecdsa("ecdsa-sha2-nistp384", "nistp384", q)});
  std::string compressed = std::string(1, '\x02') + std::string(q.substr(1, 32));
  bad.push_back({"compressed point", ecdsa(type, ident, compressed)});
  std::string notUncompressed(q);
  notUncompressed[0] = 0x03;
  bad.push_back({"point not 0x04-prefixed", ecdsa(type, ident, notUncompressed)});
  auto ed = [](std::string_view point) {
    std::string b;
    putString(b, "ssh-ed25519");
    putString(b, point);
    return b;
  };
  bad.push_back({"ed25519 31 bytes", ed(std::string(31, 'q'))});
  bad.push_back({"ed25519 33 bytes", ed(std::string(33, 'q'))});
  // libgcrypt aborts on points whose y is under 2^192; non-canonical y >= p
  // is refused too.
  std::string lowY(32, '\x5a');
  std::fill(lowY.begin() + 24, lowY.end(), '\0');
  bad.push_back({"ed25519 y under 2^192", ed(lowY)});
  lowY[31] = '\x80';
  bad.push_back({"ed25519 y under 2^192, sign bit set", ed(lowY)});
  std::string yIsP(32, '\xff');
  yIsP[0] = '\xed';
  yIsP[31] = '\x7f';
  bad.push_back({"ed25519 y = p", ed(yIsP)});
  auto rsa = [](std::string_view e, std::string_view n) {
    std::string b;
    putString(b, "ssh-rsa");
    putMpint(b, e);
    putMpint(b, n);
    return b;
  };
  const std::string f4("\x01\x00\x01", 3);
  auto modulus = [](char top) {
    std::string n(1, top);
    n.append(127, '\x01');
    return n;
  };
  bad.push_back({"rsa 1023 bits", rsa(f4, modulus('\x7f'))});
  bad.push_back({"rsa no exponent", rsa("", modulus('\x80'))});
  bad.push_back({"rsa 768 bits", key("rsa768").Blob});
  bad.push_back({"rsa exponent of 9 bytes", rsa(std::string(9, '\x01'), modulus('\x80'))});
  bad.push_back({"unsupported type", ecdsa("ssh-dss", "x", "y")});
  bad.push_back({"empty", ""});
  for (const auto& [what, blob] : bad) EXPECT_FALSE(parseHostKey(blob).ok()) << what;

  auto small = parseHostKey(key("rsa768").Blob);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().Message.find("768"), std::string::npos) << small.error().Message;
  EXPECT_TRUE(parseHostKey(rsa1024).ok());
  auto least = parseHostKey(rsa(f4, modulus('\x80')));
  ASSERT_TRUE(least.ok()) << least.error().Message;
  EXPECT_EQ(least->N.size(), 128u);
  EXPECT_EQ(least->E, f4);
  EXPECT_TRUE(parseHostKey(rsa(std::string(8, '\x01'), modulus('\x80'))).ok());
}

TEST(HostKey, KeyTypeFor) {
  EXPECT_EQ(keyTypeFor("rsa-sha2-256"), "ssh-rsa");
  EXPECT_EQ(keyTypeFor("rsa-sha2-512"), "ssh-rsa");
  EXPECT_EQ(keyTypeFor("ssh-ed25519"), "ssh-ed25519");
  EXPECT_EQ(keyTypeFor("ecdsa-sha2-nistp521"), "ecdsa-sha2-nistp521");
  EXPECT_EQ(keyTypeFor("ssh-rsa"), "");
  EXPECT_EQ(keyTypeFor("ssh-dss"), "");
  EXPECT_EQ(keyTypeFor("ssh-ed25519-cert-v01@openssh.com"), "");
}

// The type is read by its length field alone: a blob whose key part would
// fail every check still yields its type, so it can be looked up first.
TEST(HostKey, TypeFromLengthFieldOnly) {
  std::string lowOrder;
  putString(lowOrder, "ssh-ed25519");
  putString(lowOrder, std::string(32, '\0'));
  ASSERT_FALSE(parseHostKey(lowOrder).ok());
  struct Case {
    const char* Name;
    std::string Blob;
    const char* Type;  // nullptr: refused
  } cases[] = {
      {"unchecked point", lowOrder, "ssh-ed25519"},
      {"type only", std::string("\0\0\0\x07ssh-rsa", 11), "ssh-rsa"},
      {"empty blob", "", nullptr},
      {"length past the end", std::string("\0\0\0\x0cssh-ed25519", 15), nullptr},
      {"empty type", std::string(4, '\0'), nullptr},
  };
  for (const auto& c : cases) {
    auto t = hostKeyType(c.Blob);
    EXPECT_EQ(t.ok(), c.Type != nullptr) << c.Name;
    if (t.ok() && c.Type) {
      EXPECT_EQ(*t, c.Type) << c.Name;
    }
  }
}

TEST(HostKey, FingerprintMatchesSshKeygen) {
  cryptoInit();
  // `ssh-keygen -lf` of each public key.
  EXPECT_EQ(fingerprintSha256(b64("AAAAC3NzaC1lZDI1NTE5AAAAIMMMZXKAksyL2oSBUWY6htQVULClund7TS2MOhfBwRNT")),
            "SHA256:gPdnAK9hDY3lKh2b7wZWGh5QLgmEm2zHJxGi84Vozkk");
  EXPECT_EQ(fingerprintSha256(b64("AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBKdyHkeijyHEkHiPlmM8aBYTAIEXK+"
                                  "heBa/R79nO5Tj08ut++17QUAhcOywsuiOSG730RWkIdw+N8j3qrRYvpU99T1rsIojgMoVtYpuwQB1ZYrOUpEBRpGV7t0e844XLHQ==")),
            "SHA256:5lTwsMbPbXJeWQz81uLr1IVolz+id0VLkKsr5a0xMqI");
}

}  // namespace
}  // namespace ssh
