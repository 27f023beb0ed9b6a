#include "ssh/kex_hybrid.h"

#include <gtest/gtest.h>

#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/messages.h"
#include "ssh/mlkem.h"

namespace ssh {
namespace {

constexpr char kName[] = "mlkem768x25519-sha256";

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

uint8_t* u8p(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

TEST(HybridExchange, OfferedFirstOthersKeepTheirOrder) {
  Preferences p = defaultPreferences({});
  std::vector<std::string> want = {kName,
                                   "curve25519-sha256",
                                   "curve25519-sha256@libssh.org",
                                   "ecdh-sha2-nistp256",
                                   "ecdh-sha2-nistp384",
                                   "ecdh-sha2-nistp521",
                                   "diffie-hellman-group16-sha512",
                                   "diffie-hellman-group18-sha512",
                                   "diffie-hellman-group14-sha256"};
  EXPECT_EQ(p.Kex, want);
  const KexMethod* m = findKex(kName);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Hash, GCRY_MD_SHA256);
  EXPECT_TRUE(sharedIsString(*m));
  EXPECT_FALSE(isDh(*m));
}

// Fixed halves with known answers of their own: the first ML-KEM-768 vector
// of the shared set (d, z, m, and its K) and RFC 7748 section 5.2's X25519
// scalar, u-coordinate and result.
TEST(HybridExchange, KnownAnswer) {
  cryptoInit();
  std::string d = fromHex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  std::string z = fromHex("3cb1eea988004b93103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e2");
  std::string m = fromHex("35b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2");
  std::string kPq = fromHex("fe627621fe296186fce32243dd554bdda38971b47f18461f21323782dfe5ff89");
  std::string xScalar = fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  std::string xPeer = fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  std::string kCl = fromHex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  std::string ek(kMlkem768PublicLen, '\0'), dk(kMlkem768SecretLen, '\0'), ct(kMlkem768CiphertextLen, '\0'),
      k(32, '\0');
  ASSERT_EQ(mlkemKeypairDerand(u8p(d), u8p(z), u8p(ek), u8p(dk)), 0u);
  ASSERT_EQ(mlkemEncapDerand(u8p(ek), u8p(m), u8p(ct), u8p(k)), 0u);
  ASSERT_EQ(k, kPq);

  Ephemeral e;
  e.Method = findKex(kName);
  e.Secret = dk + xScalar;
  auto shared = kexShared(e, ct + xPeer);
  ASSERT_TRUE(shared.ok()) << shared.error().Message;
  EXPECT_EQ(*shared, digest(GCRY_MD_SHA256, kPq + kCl));
}

TEST(HybridExchange, BothSidesAgree) {
  cryptoInit();
  const KexMethod& m = *findKex(kName);
  auto e = kexGenerate(m), e2 = kexGenerate(m);
  ASSERT_TRUE(e.ok()) << e.error().Message;
  ASSERT_TRUE(e2.ok());
  ASSERT_EQ(e->Public.size(), kHybridClientLen);
  EXPECT_NE(e->Public, e2->Public);
  EXPECT_NE(e->Public.substr(kMlkem768PublicLen), e2->Public.substr(kMlkem768PublicLen));
  // One string: encapsulation key, then the X25519 public value.
  std::string expect;
  putU8(expect, kMsgKexEcdhInit);
  putString(expect, e->Public);
  EXPECT_EQ(kexInitMessage(*e), expect);

  auto s = hybridServerReply(e->Public);
  ASSERT_TRUE(s.ok()) << s.error().Message;
  ASSERT_EQ(s->Reply.size(), kHybridServerLen);
  auto k = kexShared(*e, s->Reply);
  ASSERT_TRUE(k.ok()) << k.error().Message;
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(*k, s->Shared);

  // Either half corrupted: the secret no longer matches the server's.
  for (size_t at : {size_t{0}, kMlkem768CiphertextLen - 1, kMlkem768CiphertextLen, kHybridServerLen - 2}) {
    std::string bad = s->Reply;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    auto kb = kexShared(*e, bad);
    ASSERT_TRUE(kb.ok()) << at << ": " << kb.error().Message;
    EXPECT_NE(*kb, s->Shared) << at;
  }
  // Another client's reply.
  auto s2 = hybridServerReply(e2->Public);
  ASSERT_TRUE(s2.ok());
  auto kOther = kexShared(*e, s2->Reply);
  ASSERT_TRUE(kOther.ok());
  EXPECT_NE(*kOther, s2->Shared);
}

TEST(HybridExchange, RefusedReplies) {
  cryptoInit();
  auto e = kexGenerate(*findKex(kName));
  ASSERT_TRUE(e.ok());
  auto s = hybridServerReply(e->Public);
  ASSERT_TRUE(s.ok());
  const std::string good = s->Reply, ct = good.substr(0, kMlkem768CiphertextLen);
  struct Case {
    const char* Name;
    std::string Reply;
    const char* Message;
  } cases[] = {
      {"empty", "", "bad mlkem768x25519 reply from the server: 0 bytes, not 1120"},
      {"ciphertext alone", ct, "bad mlkem768x25519 reply from the server: 1088 bytes, not 1120"},
      {"one short", good.substr(0, good.size() - 1), "bad mlkem768x25519 reply from the server: 1119 bytes, not 1120"},
      {"one long", good + "x", "bad mlkem768x25519 reply from the server: 1121 bytes, not 1120"},
      {"X25519 alone", good.substr(kMlkem768CiphertextLen), "bad mlkem768x25519 reply from the server: 32 bytes, not 1120"},
      {"client length", std::string(kHybridClientLen, '\x01'),
       "bad mlkem768x25519 reply from the server: 1216 bytes, not 1120"},
      {"X25519 zero", ct + std::string(32, '\0'), "the server's curve25519 value: X25519 value of small order"},
      {"X25519 order-4 point 1", ct + "\x01" + std::string(31, '\0'),
       "the server's curve25519 value: X25519 value of small order"},
      {"X25519 order-2 point p-1", ct + "\xec" + std::string(30, '\xff') + "\x7f",
       "the server's curve25519 value: X25519 value of small order"},
  };
  for (const auto& c : cases) {
    auto k = kexShared(*e, c.Reply);
    ASSERT_FALSE(k.ok()) << c.Name;
    EXPECT_EQ(k.error().Message, c.Message) << c.Name;
  }
  EXPECT_FALSE(hybridServerReply(e->Public.substr(1)).ok());
}

// K is a 32-byte hash here: a string, so a leading 0x00 or a high first bit
// is hashed as it is, where an mpint would drop or add a zero byte.
TEST(HybridExchange, SharedEntersHashAndKeysAsString) {
  const KexMethod& m = *findKex(kName);
  for (std::string k : {std::string(1, '\0') + std::string(31, 'k'), std::string(1, '\x80') + std::string(31, 'k')}) {
    HashInputs in{"SSH-2.0-pelmo_1.0", "SSH-2.0-server", "ci", "si", "hk", "\x80 client", "\x81 server", k};
    std::string buf;
    for (std::string_view f : {in.ClientIdent, in.ServerIdent, in.ClientKexInit, in.ServerKexInit, in.HostKeyBlob,
                               in.ClientPublic, in.ServerPublic, in.Shared})
      putString(buf, f);
    std::string h = exchangeHash(m, in);
    EXPECT_EQ(h, digest(GCRY_MD_SHA256, buf));

    std::string kh, sid(32, 's');
    putString(kh, k);
    kh += h;
    DirectionKeys d = deriveKeys(m, k, h, sid, *findCipher("aes256-ctr"), findMac("hmac-sha2-512"), 'A');
    std::string c1 = digest(GCRY_MD_SHA256, kh + "C" + sid);
    EXPECT_EQ(d.Iv, digest(GCRY_MD_SHA256, kh + "A" + sid).substr(0, 16));
    EXPECT_EQ(d.Key, c1);
    std::string e1 = digest(GCRY_MD_SHA256, kh + "E" + sid);
    EXPECT_EQ(d.MacKey, e1 + digest(GCRY_MD_SHA256, kh + e1));
  }
}

}  // namespace
}  // namespace ssh
