#include "ssh/kex_hybrid.h"

#include "ssh/crypto.h"
#include "ssh/mlkem.h"

namespace ssh {

namespace {

constexpr size_t kX25519Len = 32;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> x25519Public(std::string_view secret) {
  unsigned char base[kX25519Len] = {9};
  std::string pub(kX25519Len, '\0');
  if (gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, bytes(pub), bytes(secret), base))
    return Error{"x25519: " + gcryText(err)};
  return pub;
}

// The same checks as the plain curve25519 exchange: 32 bytes, and a result
// of all zeros (a small-order point) fails.
Result<std::string> x25519Shared(std::string_view secret, std::string_view peer) {
  if (peer.size() != kX25519Len) return Error{"bad curve25519 public value from the server"};
  std::string out(kX25519Len, '\0');
  if (gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, bytes(out), bytes(secret), bytes(peer))) {
    wipe(out);
    return Error{"x25519: " + gcryText(err)};
  }
  unsigned char acc = 0;
  for (char b : out) acc |= static_cast<unsigned char>(b);
  if (acc == 0) return Error{"the server's curve25519 value gives an all-zero shared secret"};
  return out;
}

// SHA-256(K_PQ || K_CL); wipes both halves.
std::string combine(std::string& pq, std::string& cl) {
  std::string both = pq + cl;
  std::string k = digest(GCRY_MD_SHA256, both);
  wipe(both);
  wipe(pq);
  wipe(cl);
  return k;
}

}  // namespace

Result<Ephemeral> hybridGenerate(const KexMethod& m) {
  Ephemeral e;
  e.Method = &m;
  e.Secret.assign(kMlkem768SecretLen + kX25519Len, '\0');
  e.Public.assign(kMlkem768PublicLen, '\0');
  if (gcry_error_t err = kemKeypair(KemAlgo::Mlkem768, e.Public.data(), e.Public.size(), e.Secret.data(),
                                    kMlkem768SecretLen))
    return Error{"mlkem768: " + gcryText(err)};
  randomBytes(e.Secret.data() + kMlkem768SecretLen, kX25519Len);
  auto pub = x25519Public(std::string_view(e.Secret).substr(kMlkem768SecretLen));
  if (!pub.ok()) return pub.error();
  e.Public += *pub;
  return e;
}

Result<std::string> hybridShared(const Ephemeral& e, std::string_view reply) {
  if (reply.size() != kHybridServerLen || e.Secret.size() != kMlkem768SecretLen + kX25519Len)
    return Error{"bad mlkem768x25519 reply from the server: " + std::to_string(reply.size()) + " bytes, not " +
                 std::to_string(kHybridServerLen)};
  std::string_view secret = e.Secret;
  auto cl = x25519Shared(secret.substr(kMlkem768SecretLen), reply.substr(kMlkem768CiphertextLen));
  if (!cl.ok()) return cl.error();
  std::string pq(kMlkem768SharedLen, '\0');
  if (gcry_error_t err = kemDecap(KemAlgo::Mlkem768, secret.data(), kMlkem768SecretLen, reply.data(),
                                  kMlkem768CiphertextLen, pq.data(), pq.size(), nullptr, 0)) {
    wipe(*cl);
    return Error{"mlkem768: " + gcryText(err)};
  }
  return combine(pq, *cl);
}

Result<HybridServerSide> hybridServerReply(std::string_view client) {
  if (client.size() != kHybridClientLen) return Error{"bad mlkem768x25519 client value"};
  HybridServerSide s;
  s.Reply.assign(kMlkem768CiphertextLen, '\0');
  std::string pq(kMlkem768SharedLen, '\0');
  if (gcry_error_t err = kemEncap(KemAlgo::Mlkem768, client.data(), kMlkem768PublicLen, s.Reply.data(),
                                  s.Reply.size(), pq.data(), pq.size(), nullptr, 0))
    return Error{"mlkem768: " + gcryText(err)};
  std::string secret(kX25519Len, '\0');
  randomBytes(secret.data(), secret.size());
  auto pub = x25519Public(secret);
  auto cl = x25519Shared(secret, client.substr(kMlkem768PublicLen));
  wipe(secret);
  if (!pub.ok()) return pub.error();
  if (!cl.ok()) return cl.error();
  s.Reply += *pub;
  s.Shared = combine(pq, *cl);
  return s;
}

}  // namespace ssh
