#include "ssh/kex_hybrid.h"

#include <algorithm>

#include "ssh/crypto.h"
#include "ssh/mlkem.h"

namespace ssh {

namespace {

constexpr size_t kX25519Len = 32;

// The X25519 half goes through the plain curve25519 method itself, so it
// has exactly that method's checks on the server's value (length, an
// all-zero result, whatever else it refuses).
const KexMethod& x25519Method() { return *findKex("curve25519-sha256"); }

Result<std::string> x25519Shared(std::string_view secret, std::string_view peer) {
  Ephemeral x;
  x.Method = &x25519Method();
  x.Secret = std::string(secret);
  return kexShared(x, peer);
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
  auto x = kexGenerate(x25519Method());
  if (!x.ok()) return x.error();
  std::copy(x->Secret.begin(), x->Secret.end(), e.Secret.begin() + kMlkem768SecretLen);
  e.Public += x->Public;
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
  auto x = kexGenerate(x25519Method());
  if (!x.ok()) return x.error();
  auto cl = kexShared(*x, client.substr(kMlkem768PublicLen));
  if (!cl.ok()) return cl.error();
  s.Reply += x->Public;
  s.Shared = combine(pq, *cl);
  return s;
}

}  // namespace ssh
