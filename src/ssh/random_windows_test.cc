// A whole key exchange of every method, and sealed packets, must leave
// libgcrypt's own generator untouched on Windows: its first pool fill is
// the query that crashes wine's server (random_windows.cc).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ssh/crypto.h"
#include "ssh/kex_methods.h"
#include "ssh/kex_hybrid.h"
#include "ssh/packet.h"

namespace ssh {
namespace {

std::string heard;

void listen(void*, int, const char* fmt, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  heard += buf;
}

// libgcrypt's generator counters, as its statistics dump reports them.
struct PoolUse {
  bool Read = false;
  unsigned long SlowPolls = 0, FastPolls = 0, Gets1 = 0, Bytes1 = 0, Gets2 = 0, Bytes2 = 0;
};

PoolUse poolUse() {
  heard.clear();
  gcry_set_log_handler(listen, nullptr);
  gcry_control(GCRYCTL_DUMP_RANDOM_STATS, 0);
  gcry_set_log_handler(gcryptLog, nullptr);
  PoolUse u;
  size_t polls = heard.find("polls="), gets = heard.find("getlvl1=");
  if (polls == std::string::npos || gets == std::string::npos) return u;
  u.Read = std::sscanf(heard.c_str() + polls, "polls=%lu/%lu", &u.SlowPolls, &u.FastPolls) == 2 &&
           std::sscanf(heard.c_str() + gets, "getlvl1=%lu/%lu getlvl2=%lu/%lu", &u.Gets1, &u.Bytes1, &u.Gets2,
                       &u.Bytes2) == 4;
  return u;
}

void expectSame(const PoolUse& a, const PoolUse& b) {
  EXPECT_EQ(a.SlowPolls, b.SlowPolls);
  EXPECT_EQ(a.FastPolls, b.FastPolls);
  EXPECT_EQ(a.Gets1, b.Gets1);
  EXPECT_EQ(a.Gets2, b.Gets2);
}

TEST(WindowsRandom, KeyExchangesAndPacketsLeaveLibgcryptsGeneratorAlone) {
  cryptoInit();
  const PoolUse before = poolUse();
  ASSERT_TRUE(before.Read) << "no statistics in: " << heard;

  for (const char* name : {"mlkem768x25519-sha256", "curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                           "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
                           "diffie-hellman-group18-sha512"}) {
    SCOPED_TRACE(name);
    const KexMethod* m = findKex(name);
    ASSERT_NE(m, nullptr);
    auto ours = kexGenerate(*m);
    ASSERT_TRUE(ours.ok()) << ours.error().Message;
    std::string serverPublic;
    if (m->Kind == KexKind::Mlkem768X25519) {
      auto reply = hybridServerReply(ours->Public);
      ASSERT_TRUE(reply.ok()) << reply.error().Message;
      serverPublic = reply->Reply;
    } else {
      auto theirs = kexGenerate(*m);
      ASSERT_TRUE(theirs.ok()) << theirs.error().Message;
      serverPublic = theirs->Public;
    }
    auto shared = kexShared(*ours, serverPublic);
    ASSERT_TRUE(shared.ok()) << shared.error().Message;
  }
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    DirectionKeys k;
    k.Cipher = findCipher(cipher);
    ASSERT_NE(k.Cipher, nullptr);
    k.Mac = findMac("hmac-sha2-256-etm@openssh.com");
    k.Key = std::string(k.Cipher->KeyLen, 'k');
    k.Iv = std::string(k.Cipher->IvLen, 'i');
    k.MacKey = std::string(32, 'm');
    PacketCipher c;
    ASSERT_TRUE(c.setKeys(k).ok());
    std::string wire;
    for (int i = 0; i < 3; ++i) c.seal("payload", wire);
    EXPECT_GT(wire.size(), 0u);
  }
  expectSame(poolUse(), before);

  // The counters do move when libgcrypt's generator is used.
  unsigned char probe[16];
  gcry_create_nonce(probe, sizeof probe);
  gcry_randomize(probe, sizeof probe, GCRY_STRONG_RANDOM);
  const PoolUse after = poolUse();
  EXPECT_GT(after.SlowPolls, before.SlowPolls);
  EXPECT_GT(after.Gets1, before.Gets1);
}

}  // namespace
}  // namespace ssh
