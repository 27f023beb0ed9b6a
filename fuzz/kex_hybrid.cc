// The hybrid exchange's reply and the ML-KEM decapsulation under it, against
// a fixed key pair of ours. Three inputs by the first byte: a whole reply
// message; a change xored into a valid reply; a bare ciphertext. Every
// ciphertext other than the valid one must give the implicit rejection
// value J(z || c), computed here independently.
#include <cstring>
#include <string>

#include "check.h"
#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/kex_methods.h"
#include "ssh/kex_hybrid.h"
#include "ssh/mlkem.h"

namespace {

using ssh::kMlkem768CiphertextLen;
using ssh::kMlkem768PublicLen;
using ssh::kMlkem768SecretLen;

const ssh::KexMethod* method;
ssh::Ephemeral ours;
std::string validReply;   // ciphertext || X25519 value, for our key
std::string validPq;      // its ML-KEM shared secret
std::string serverX25519Secret;

std::string pattern(size_t n, unsigned char start) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + 7 * i);
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* u8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

std::string x25519(const std::string& scalar, const std::string& point) {
  std::string out(32, '\0');
  FUZZ_CHECK(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, u8(out), u8(scalar), u8(point)) == 0);
  return out;
}

// J(z || c) from our secret key's z.
std::string rejection(std::string_view c) {
  gcry_md_hd_t h = nullptr;
  FUZZ_CHECK(gcry_md_open(&h, GCRY_MD_SHAKE256, 0) == 0);
  gcry_md_write(h, ours.Secret.data() + kMlkem768SecretLen - 32, 32);
  gcry_md_write(h, c.data(), c.size());
  std::string out(32, '\0');
  FUZZ_CHECK(gcry_md_extract(h, GCRY_MD_SHAKE256, out.data(), out.size()) == 0);
  gcry_md_close(h);
  return out;
}

std::string decap(std::string_view c) {
  std::string k(32, '\0');
  FUZZ_CHECK(ssh::kemDecap(ssh::KemAlgo::Mlkem768, ours.Secret.data(), kMlkem768SecretLen, c.data(), c.size(),
                           k.data(), k.size(), nullptr, 0) == 0);
  return k;
}

void checkCiphertext(std::string_view c) {
  std::string k = decap(c);
  if (c == std::string_view(validReply).substr(0, kMlkem768CiphertextLen))
    FUZZ_CHECK(k == validPq);
  else
    FUZZ_CHECK(k == rejection(c));
}

// What the whole exchange must give for a reply of the right length.
void checkShared(std::string_view reply) {
  auto k = ssh::kexShared(ours, reply);
  std::string_view c = reply.substr(0, kMlkem768CiphertextLen);
  std::string point(reply.substr(kMlkem768CiphertextLen));
  // libgcrypt refuses some small-order points outright, and the others
  // give zeros: both must end the exchange.
  std::string cl(32, '\0');
  gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, u8(cl), u8(ours.Secret) + kMlkem768SecretLen, u8(point));
  if (err != 0 || cl == std::string(32, '\0')) {
    FUZZ_CHECK(!k.ok());
    return;
  }
  FUZZ_CHECK(k.ok());
  std::string pq = c == std::string_view(validReply).substr(0, kMlkem768CiphertextLen) ? validPq : rejection(c);
  FUZZ_CHECK(*k == digest(GCRY_MD_SHA256, pq + cl));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  method = ssh::findKex("mlkem768x25519-sha256");
  FUZZ_CHECK(method != nullptr && method->Kind == ssh::KexKind::Mlkem768X25519);
  std::string d = pattern(32, 0x11), z = pattern(32, 0x22), m = pattern(32, 0x33);
  std::string ek(kMlkem768PublicLen, '\0'), dk(kMlkem768SecretLen, '\0');
  FUZZ_CHECK(ssh::mlkemKeypairDerand(u8(d), u8(z), u8(ek), u8(dk)) == 0);
  std::string clientX = pattern(32, 0x40), base(32, '\0');
  base[0] = 9;
  ours.Method = method;
  ours.Secret = dk + clientX;
  ours.Public = ek + x25519(clientX, base);
  validReply.assign(kMlkem768CiphertextLen, '\0');
  validPq.assign(32, '\0');
  FUZZ_CHECK(ssh::mlkemEncapDerand(u8(ek), u8(m), u8(validReply), u8(validPq)) == 0);
  serverX25519Secret = pattern(32, 0x50);
  validReply += x25519(serverX25519Secret, base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor in(data, size);
  switch (in.byte() % 3) {
    case 0: {
      // A whole KEX_ECDH_REPLY message.
      std::string_view payload = in.rest();
      auto reply = ssh::parseKexReply(payload, *method);
      if (!reply.ok()) return 0;
      auto k = ssh::kexShared(ours, reply->ServerPublic);
      if (reply->ServerPublic.size() != ssh::kHybridServerLen) {
        FUZZ_CHECK(!k.ok() && k.error().Message.starts_with("bad mlkem768x25519 reply from the server: "));
        return 0;
      }
      checkShared(reply->ServerPublic);
      if (!k.ok()) return 0;
      ssh::HashInputs hi{"SSH-2.0-pelmo_1.0", "SSH-2.0-server", "\x14", "\x14", reply->HostKeyBlob,
                         ours.Public,         reply->ServerPublic, *k};
      std::string h = ssh::exchangeHash(*method, hi);
      FUZZ_CHECK(h.size() == 32);
      ssh::DirectionKeys keys = ssh::deriveKeys(*method, *k, h, h, *ssh::findCipher("chacha20-poly1305@openssh.com"),
                                                nullptr, 'B');
      FUZZ_CHECK(keys.Key.size() == 64);
      return 0;
    }
    case 1: {
      // A change to the valid reply: the secret stays the server's only
      // when nothing changed.
      std::string reply = validReply;
      std::string_view mask = in.take(reply.size());
      for (size_t i = 0; i < mask.size(); ++i) reply[i] = static_cast<char>(reply[i] ^ mask[i]);
      checkShared(reply);
      if (reply == validReply) {
        std::string cl = x25519(serverX25519Secret, ours.Public.substr(kMlkem768PublicLen));
        FUZZ_CHECK(*ssh::kexShared(ours, reply) == digest(GCRY_MD_SHA256, validPq + cl));
      }
      return 0;
    }
    default: {
      // A bare ciphertext, of any length.
      std::string_view c = in.rest();
      if (c.size() != kMlkem768CiphertextLen) {
        std::string k(32, '\0');
        FUZZ_CHECK(ssh::kemDecap(ssh::KemAlgo::Mlkem768, ours.Secret.data(), kMlkem768SecretLen, c.data(), c.size(),
                                 k.data(), k.size(), nullptr, 0) != 0);
        return 0;
      }
      checkCiphertext(c);
      return 0;
    }
  }
}
