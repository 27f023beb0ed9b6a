// The server's exchange reply: its framing for every method, the host key
// and signature blobs inside it, and the shared secret from its public
// value against a fixed ephemeral key of ours.
#include <memory>
#include <optional>
#include <string>

#include "check.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/hostkey.h"
#include "ssh/kex_methods.h"
#include "ssh/packet.h"

namespace {

const char* const kMethods[] = {
    "curve25519-sha256",  "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",           "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256",
};
constexpr size_t kMethodCount = std::size(kMethods);

const char* const kAlgorithms[] = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                   "ecdsa-sha2-nistp521", "rsa-sha2-512",        "rsa-sha2-256"};

// What the signature is over: the seeds carry signatures of exactly this.
constexpr char kSigned[] = "pelmo fuzz exchange hash 0123456";

std::unique_ptr<ssh::Ephemeral> ephemerals[kMethodCount];

std::string pattern(size_t n, unsigned char start) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + 7 * i);
  return s;
}

std::unique_ptr<ssh::Ephemeral> fixedEphemeral(const ssh::KexMethod& m) {
  auto e = std::make_unique<ssh::Ephemeral>();
  e->Method = &m;
  switch (m.Kind) {
    case ssh::KexKind::X25519:
      e->Secret = pattern(32, 0x40);
      e->Public = pattern(32, 0x09);
      break;
    case ssh::KexKind::EcdhP256:
    case ssh::KexKind::EcdhP384:
    case ssh::KexKind::EcdhP521:
      // Below every curve's order.
      e->Secret = "\x01" + pattern(30, 0x33);
      e->Public = "\x04" + pattern(64, 0x21);
      break;
    default:
      e->Secret = "\x80" + pattern(63, 0x55);
      e->Public = "\x02" + pattern(255, 0x71);
      break;
  }
  return e;
}

size_t sharedSize(ssh::KexKind k) {
  switch (k) {
    case ssh::KexKind::Mlkem768X25519: return 32;
    case ssh::KexKind::X25519: return 32;
    case ssh::KexKind::EcdhP256: return 32;
    case ssh::KexKind::EcdhP384: return 48;
    case ssh::KexKind::EcdhP521: return 66;
    case ssh::KexKind::Dh14: return 256;
    case ssh::KexKind::Dh16: return 512;
    case ssh::KexKind::Dh18: return 1024;
  }
  return 0;
}

void checkKey(const std::string& blob) {
  auto key = ssh::parseHostKey(blob);
  if (!key.ok()) {
    FUZZ_CHECK(key.error().Message.starts_with("bad host key: "));
    return;
  }
  FUZZ_CHECK(key->Blob == blob);
  FUZZ_CHECK(!ssh::fingerprintSha256(blob).empty());
  std::string_view in = blob, type;
  FUZZ_CHECK(ssh::getString(in, type) && type == key->Type);
  if (key->Kind == ssh::KeyKind::Rsa) {
    FUZZ_CHECK(key->N.size() * 8 >= ssh::kMinRsaBits && key->N.size() <= 2048 && !key->E.empty());
    FUZZ_CHECK(static_cast<unsigned char>(key->N[0]) != 0);
  } else {
    FUZZ_CHECK(key->Q.size() >= 32);
  }
}

void checkSignature(const std::string& blob, const std::string& sig) {
  auto key = ssh::parseHostKey(blob);
  if (!key.ok()) return;
  // A huge exponent would cost seconds per check; the parser refuses it.
  FUZZ_CHECK(key->Kind != ssh::KeyKind::Rsa || key->E.size() <= 8);
  std::string_view data(kSigned, sizeof kSigned - 1);
  std::string_view sigIn = sig, sigAlg;
  bool framed = ssh::getString(sigIn, sigAlg);
  for (const char* alg : kAlgorithms) {
    Status s = ssh::verifySignature(*key, alg, sig, data);
    if (!s.ok()) continue;
    // Good only for its own algorithm, a matching key, and this data.
    FUZZ_CHECK(framed && sigAlg == alg);
    FUZZ_CHECK(ssh::keyTypeFor(alg) == key->Type);
    std::string other(data);
    other[0] ^= 1;
    FUZZ_CHECK(!ssh::verifySignature(*key, alg, sig, other).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  for (size_t i = 0; i < kMethodCount; ++i) {
    const ssh::KexMethod* m = ssh::findKex(kMethods[i]);
    FUZZ_CHECK(m != nullptr);
    ephemerals[i] = fixedEphemeral(*m);
  }
  return 0;
}

// Input: which method's exchange to finish, then the reply message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  size_t pick = c.byte() % kMethodCount;
  std::string_view payload = c.rest();

  // The framing depends only on whether the method is DH (mpint) or not.
  std::optional<Result<ssh::KexReply>> asDh, asEc;
  for (const char* name : kMethods) {
    const ssh::KexMethod& m = *ssh::findKex(name);
    auto r = ssh::parseKexReply(payload, m);
    auto& same = ssh::isDh(m) ? asDh : asEc;
    if (same) {
      FUZZ_CHECK(same->ok() == r.ok());
      if (r.ok()) FUZZ_CHECK((*same)->ServerPublic == r->ServerPublic && (*same)->Signature == r->Signature);
    } else {
      same = std::move(r);
    }
  }

  const ssh::Ephemeral& eph = *ephemerals[pick];
  auto& reply = ssh::isDh(*eph.Method) ? *asDh : *asEc;
  if (!reply.ok()) return 0;
  checkKey(reply->HostKeyBlob);
  checkSignature(reply->HostKeyBlob, reply->Signature);

  auto k = ssh::kexShared(eph, reply->ServerPublic);
  if (!k.ok()) return 0;
  if (ssh::isDh(*eph.Method)) {
    FUZZ_CHECK(!k->empty() && k->size() <= sharedSize(eph.Method->Kind));
  } else {
    FUZZ_CHECK(k->size() == sharedSize(eph.Method->Kind));
  }
  // Everything after the secret is hashing; it must take any secret.
  ssh::HashInputs in{"SSH-2.0-pelmo_1.0", "SSH-2.0-server", "\x14", "\x14", reply->HostKeyBlob,
                     eph.Public,           reply->ServerPublic, *k};
  std::string h = ssh::exchangeHash(*eph.Method, in);
  FUZZ_CHECK(h.size() == gcry_md_get_algo_dlen(eph.Method->Hash));
  ssh::DirectionKeys keys = ssh::deriveKeys(*eph.Method, *k, h, h, *ssh::findCipher("aes256-ctr"),
                                            ssh::findMac("hmac-sha2-512"), 'B');
  FUZZ_CHECK(keys.Key.size() == 32 && keys.Iv.size() == 16 && keys.MacKey.size() == 64);
  return 0;
}
