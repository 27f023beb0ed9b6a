#include "ssh/kex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/dh_groups.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

using Names = std::vector<std::string>;

TEST(KexInit, BuildThenParse) {
  cryptoInit();
  Preferences p = defaultPreferences({"ssh-rsa"});
  KexInit first = buildKexInit(p, true), later = buildKexInit(p, false);
  EXPECT_EQ(first.Lists[kListKex].back(), kStrictClient);
  EXPECT_EQ(std::count(later.Lists[kListKex].begin(), later.Lists[kListKex].end(), kStrictClient), 0);
  // Known RSA keys put the RSA algorithms first; SHA-1 signatures never.
  EXPECT_EQ(first.Lists[kListHostKey][0], "rsa-sha2-512");
  EXPECT_EQ(std::count(first.Lists[kListHostKey].begin(), first.Lists[kListHostKey].end(), "ssh-rsa"), 0);
  EXPECT_NE(first.Payload.substr(1, 16), later.Payload.substr(1, 16)) << "cookie not random";

  auto parsed = parseKexInit(first.Payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message;
  EXPECT_EQ(parsed->Payload, first.Payload);
  EXPECT_FALSE(parsed->FirstFollows);
  for (int i = 0; i < kListCount; ++i) EXPECT_EQ(parsed->Lists[i], first.Lists[i]) << i;
  EXPECT_EQ(parsed->Lists[kListLangCS], Names{});
}

TEST(KexInit, ParseRefusesEveryCut) {
  cryptoInit();
  std::string payload = buildKexInit(defaultPreferences({}), true).Payload;
  for (size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(parseKexInit(std::string_view(payload).substr(0, n)).ok()) << "cut at " << n;
  std::string wrongType = payload;
  wrongType[0] = static_cast<char>(kMsgNewKeys);
  EXPECT_FALSE(parseKexInit(wrongType).ok());
}

TEST(KexInit, ListOfTooManyNamesRefused) {
  for (size_t names : {kMaxListNames - 1, kMaxListNames}) {
    std::string p;
    putU8(p, kMsgKexInit);
    p.append(16, 'c');
    for (int i = 0; i < kListCount; ++i)
      putString(p, i == kListMacSC ? joinNameList(Names(names, "x")) + ",hmac-sha2-256" : "a");
    putBool(p, false);
    putU32(p, 0);
    auto k = parseKexInit(p);
    if (names < kMaxListNames) {
      ASSERT_TRUE(k.ok()) << k.error().Message;
      EXPECT_EQ(k->Lists[kListMacSC].size(), names + 1);
    } else {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().Message, "malformed KEXINIT: a list of more than 1024 names");
    }
  }
}

TEST(KexInit, FirstKexPacketFollows) {
  std::string p;
  putU8(p, kMsgKexInit);
  p.append(16, 'c');
  for (int i = 0; i < kListCount; ++i) putString(p, i == 0 ? "a,b" : "");
  putBool(p, true);
  putU32(p, 0);
  auto k = parseKexInit(p);
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->FirstFollows);
  EXPECT_EQ(k->Lists[kListKex], (Names{"a", "b"}));
}

struct Offer {
  Names Kex = {"curve25519-sha256"};
  Names HostKey = {"ssh-ed25519"};
  Names CipherCS = {"aes128-ctr"}, CipherSC = {"aes128-ctr"};
  Names MacCS = {"hmac-sha2-256"}, MacSC = {"hmac-sha2-256"};
  Names Comp = {"none"};
  bool Follows = false;
};

KexInit init(const Offer& o) {
  KexInit k;
  k.Lists[kListKex] = o.Kex;
  k.Lists[kListHostKey] = o.HostKey;
  k.Lists[kListCipherCS] = o.CipherCS;
  k.Lists[kListCipherSC] = o.CipherSC;
  k.Lists[kListMacCS] = o.MacCS;
  k.Lists[kListMacSC] = o.MacSC;
  k.Lists[kListCompCS] = k.Lists[kListCompSC] = o.Comp;
  k.FirstFollows = o.Follows;
  return k;
}

TEST(Negotiate, ClientOrderWins) {
  Offer c, s;
  c.Kex = {"ecdh-sha2-nistp256", "curve25519-sha256", "diffie-hellman-group14-sha256"};
  s.Kex = {"diffie-hellman-group14-sha256", "curve25519-sha256", "ecdh-sha2-nistp256"};
  c.HostKey = {"rsa-sha2-512", "ssh-ed25519"};
  s.HostKey = {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"};
  c.CipherCS = c.CipherSC = {"aes256-ctr", "aes128-ctr"};
  s.CipherCS = {"aes128-ctr", "aes256-ctr"};
  s.CipherSC = {"aes128-ctr"};
  c.MacCS = c.MacSC = {"unknown-mac", "hmac-sha1", "hmac-sha2-512"};
  s.MacCS = {"hmac-sha2-512", "hmac-sha1"};
  s.MacSC = {"hmac-sha2-512"};
  auto n = negotiate(init(c), init(s), true);
  ASSERT_TRUE(n.ok()) << n.error().Message;
  EXPECT_EQ(n->Kex, "ecdh-sha2-nistp256");
  EXPECT_EQ(n->HostKey, "rsa-sha2-512");
  EXPECT_EQ(n->CipherCS, "aes256-ctr");
  EXPECT_EQ(n->CipherSC, "aes128-ctr");
  EXPECT_EQ(n->MacCS, "hmac-sha1");
  EXPECT_EQ(n->MacSC, "hmac-sha2-512");
  EXPECT_FALSE(n->Strict);
  EXPECT_FALSE(n->GuessWrong);
}

TEST(Negotiate, AeadNeedsNoCommonMac) {
  Offer c, s;
  c.CipherCS = c.CipherSC = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
  s.CipherCS = {"aes128-ctr", "chacha20-poly1305@openssh.com"};
  s.CipherSC = {"aes128-ctr"};
  s.MacCS = {"hmac-md5"};
  s.MacSC = {"hmac-sha2-256"};
  auto n = negotiate(init(c), init(s), true);
  ASSERT_TRUE(n.ok()) << n.error().Message;
  EXPECT_EQ(n->CipherCS, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(n->MacCS, "");
  EXPECT_EQ(n->CipherSC, "aes128-ctr");
  EXPECT_EQ(n->MacSC, "hmac-sha2-256");

  // The same MAC lists fail once a CTR cipher needs them.
  s.CipherCS = {"aes128-ctr"};
  n = negotiate(init(c), init(s), true);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message,
            "ssh: no common algorithm for client to server MAC; client offered: [hmac-sha2-256], server offered: "
            "[hmac-md5]");
}

TEST(Negotiate, NoCommonAlgorithm) {
  struct Case {
    const char* What;
    Offer Server;
    std::string Error;
  };
  Offer base;
  std::vector<Case> cases;
  Offer s = base;
  s.Kex = {"diffie-hellman-group1-sha1", "ext-info-s"};
  cases.push_back({"kex", s,
                   "ssh: no common algorithm for key exchange; client offered: [curve25519-sha256], server offered: "
                   "[diffie-hellman-group1-sha1 ext-info-s]"});
  s = base;
  s.HostKey = {"ssh-rsa", "ssh-dss"};
  cases.push_back({"host key", s,
                   "ssh: no common algorithm for host key; client offered: [ssh-ed25519], server offered: [ssh-rsa "
                   "ssh-dss]"});
  s = base;
  s.CipherCS = {"3des-cbc", "aes128-cbc"};
  cases.push_back({"cipher", s,
                   "ssh: no common algorithm for client to server cipher; client offered: [aes128-ctr], server "
                   "offered: [3des-cbc aes128-cbc]"});
  s = base;
  s.CipherSC = {};
  cases.push_back({"empty list", s,
                   "ssh: no common algorithm for server to client cipher; client offered: [aes128-ctr], server "
                   "offered: []"});
  s = base;
  s.MacSC = {"hmac-md5"};
  cases.push_back({"mac", s,
                   "ssh: no common algorithm for server to client MAC; client offered: [hmac-sha2-256], server "
                   "offered: [hmac-md5]"});
  s = base;
  s.Comp = {"zlib@openssh.com"};
  cases.push_back({"compression", s,
                   "ssh: no common algorithm for client to server compression; client offered: [none], server "
                   "offered: [zlib@openssh.com]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto n = negotiate(init(base), init(c.Server), true);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message, c.Error);
  }
}

TEST(Negotiate, StrictOnlyInTheFirstExchange) {
  Offer c, s;
  c.Kex = {"curve25519-sha256", kStrictClient};
  s.Kex = {"curve25519-sha256", kStrictServer};
  auto first = negotiate(init(c), init(s), true);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->Strict);
  auto later = negotiate(init(c), init(s), false);
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->Strict);
  // Our own marker from the server means nothing, and never is a method.
  s.Kex = {kStrictClient, "curve25519-sha256"};
  auto n = negotiate(init(c), init(s), true);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->Strict);
  EXPECT_EQ(n->Kex, "curve25519-sha256");
  s.Kex = {kStrictClient};
  EXPECT_FALSE(negotiate(init(c), init(s), true).ok());
}

TEST(Negotiate, GuessedPacket) {
  Offer c;
  c.Kex = {"curve25519-sha256", "ecdh-sha2-nistp256"};
  c.HostKey = {"ssh-ed25519", "rsa-sha2-512"};
  struct Case {
    const char* What;
    Names Kex, HostKey;
    bool Follows, Wrong;
  } cases[] = {
      {"no guess", {"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ssh-ed25519"}, false, false},
      {"right", {"curve25519-sha256", "ecdh-sha2-nistp256"}, {"ssh-ed25519", "rsa-sha2-512"}, true, false},
      {"kex differs", {"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ssh-ed25519"}, true, true},
      {"host key differs", {"curve25519-sha256"}, {"rsa-sha2-512", "ssh-ed25519"}, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    Offer s;
    s.Kex = k.Kex;
    s.HostKey = k.HostKey;
    s.Follows = k.Follows;
    auto n = negotiate(init(c), init(s), true);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->GuessWrong, k.Wrong);
  }
}

// The guess is right only when both sides put the same method first: a
// client's first choice the server lacks still makes the guess wrong, even
// though the server's guess is what gets negotiated.
TEST(Negotiate, GuessWrongWhenFirstChoicesDiffer) {
  Offer c, s;
  c.Kex = {"curve25519-sha256", "ecdh-sha2-nistp256"};
  c.HostKey = {"ssh-ed25519", "rsa-sha2-512"};
  s.Kex = {"ecdh-sha2-nistp256"};
  s.HostKey = {"ssh-ed25519"};
  s.Follows = true;
  auto n = negotiate(init(c), init(s), true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Kex, "ecdh-sha2-nistp256");
  EXPECT_TRUE(n->GuessWrong) << "kex";

  s.Kex = {"curve25519-sha256"};
  s.HostKey = {"rsa-sha2-512"};
  n = negotiate(init(c), init(s), true);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->HostKey, "rsa-sha2-512");
  EXPECT_TRUE(n->GuessWrong) << "host key";
}


HashInputs sampleInputs() {
  HashInputs in;
  in.ClientIdent = "SSH-2.0-pelmo_1.0";
  in.ServerIdent = "SSH-2.0-server";
  in.ClientKexInit = "client kexinit";
  in.ServerKexInit = "server kexinit";
  in.HostKeyBlob = "host key";
  in.ClientPublic = "\x80 client public";
  in.ServerPublic = "\x81 server public";
  in.Shared = "\x7f shared secret";
  return in;
}

TEST(ExchangeHash, EveryInputCounts) {
  for (const char* name : {"curve25519-sha256", "ecdh-sha2-nistp384", "diffie-hellman-group16-sha512"}) {
    SCOPED_TRACE(name);
    const KexMethod& m = *findKex(name);
    const HashInputs base = sampleInputs();
    const std::string h = exchangeHash(m, base);
    EXPECT_EQ(h.size(), gcry_md_get_algo_dlen(m.Hash));
    EXPECT_EQ(exchangeHash(m, base), h);
    std::string_view HashInputs::*fields[] = {&HashInputs::ClientIdent,   &HashInputs::ServerIdent,
                                              &HashInputs::ClientKexInit, &HashInputs::ServerKexInit,
                                              &HashInputs::HostKeyBlob,   &HashInputs::ClientPublic,
                                              &HashInputs::ServerPublic,  &HashInputs::Shared};
    std::vector<std::string> seen = {h};
    for (auto f : fields) {
      HashInputs in = base;
      std::string changed = std::string(in.*f);
      changed.back() = static_cast<char>(changed.back() ^ 1);
      in.*f = changed;
      std::string hf = exchangeHash(m, in);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), hf), 0);
      seen.push_back(hf);
    }
    HashInputs swapped = base;
    std::swap(swapped.ClientIdent, swapped.ServerIdent);
    EXPECT_NE(exchangeHash(m, swapped), h);

    // K is an mpint: a leading zero byte is the same K. Q_C and Q_S are
    // strings in the curve methods, mpints in DH.
    std::string kz(1, '\0');
    kz += base.Shared;
    HashInputs lead = base;
    lead.Shared = kz;
    EXPECT_EQ(exchangeHash(m, lead), h);
    std::string qz(1, '\0');
    qz += base.ClientPublic;
    lead = base;
    lead.ClientPublic = qz;
    EXPECT_EQ(exchangeHash(m, lead) == h, isDh(m));
  }
}

TEST(DeriveKeys, LengthsAndLetters) {
  const KexMethod& m = *findKex("curve25519-sha256");
  const std::string k = "\x01 shared", h(32, 'h'), sid(32, 's');
  const char* ciphers[] = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                           "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  const char* macs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                        "hmac-sha2-512", "hmac-sha1-etm@openssh.com", "hmac-sha1"};
  for (const char* cn : ciphers)
    for (const char* mn : macs) {
      SCOPED_TRACE(std::string(cn) + " " + mn);
      const CipherSpec& c = *findCipher(cn);
      const MacSpec* mac = findMac(mn);
      DirectionKeys cs = deriveKeys(m, k, h, sid, c, mac, 'A'), sc = deriveKeys(m, k, h, sid, c, mac, 'B');
      for (const DirectionKeys* d : {&cs, &sc}) {
        EXPECT_EQ(d->Cipher, &c);
        EXPECT_EQ(d->Key.size(), c.KeyLen);
        EXPECT_EQ(d->Iv.size(), c.IvLen);
        if (isAead(c)) {
          EXPECT_EQ(d->Mac, nullptr);
          EXPECT_TRUE(d->MacKey.empty());
        } else {
          EXPECT_EQ(d->Mac, mac);
          EXPECT_EQ(d->MacKey.size(), mac->KeyLen);
        }
        PacketCipher pc;
        EXPECT_TRUE(pc.setKeys(*d).ok());
      }
      EXPECT_NE(cs.Key, sc.Key);
      if (c.IvLen) {
        EXPECT_NE(cs.Iv, sc.Iv);
        EXPECT_NE(cs.Iv.substr(0, 12), cs.Key.substr(0, 12));
      }
      if (!isAead(c)) {
        EXPECT_NE(cs.MacKey, sc.MacKey);
        EXPECT_NE(cs.MacKey.substr(0, 16), cs.Key.substr(0, 16));
      }
    }
}

TEST(DeriveKeys, FormulaAndExtension) {
  // chacha20-poly1305's 64-byte key from a 32-byte hash needs the
  // extension: K1 = HASH(K || H || "C" || session_id), K2 = HASH(K || H || K1).
  const KexMethod& m = *findKex("curve25519-sha256");
  const std::string k = "\x80 shared", h(32, 'h'), sid(32, 's');
  std::string kh;
  putMpint(kh, k);
  kh += h;
  std::string k1 = digest(GCRY_MD_SHA256, kh + "C" + sid), k2 = digest(GCRY_MD_SHA256, kh + k1);
  DirectionKeys d = deriveKeys(m, k, h, sid, *findCipher("chacha20-poly1305@openssh.com"), nullptr, 'A');
  EXPECT_EQ(d.Key, k1 + k2);
  EXPECT_TRUE(d.Iv.empty());
  // After a re-key the session id stays the first exchange's hash.
  DirectionKeys other = deriveKeys(m, k, h, std::string(32, 't'), *findCipher("chacha20-poly1305@openssh.com"), nullptr, 'A');
  EXPECT_NE(other.Key, d.Key);
  const MacSpec* sha512 = findMac("hmac-sha2-512");
  DirectionKeys ctr = deriveKeys(m, k, h, sid, *findCipher("aes256-ctr"), sha512, 'B');
  EXPECT_EQ(ctr.Iv, digest(GCRY_MD_SHA256, kh + "B" + sid).substr(0, 16));
  std::string e1 = digest(GCRY_MD_SHA256, kh + "F" + sid);
  EXPECT_EQ(ctr.MacKey, e1 + digest(GCRY_MD_SHA256, kh + e1));
}

}  // namespace
}  // namespace ssh
