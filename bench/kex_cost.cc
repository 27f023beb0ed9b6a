// The client's cost of one key exchange, per method: microseconds for our
// key generation and for the shared secret from a server's reply (the
// reply made beforehand, outside the timing), each the median of N runs.
// For the hybrid also its parts: ML-KEM-768 key generation, decapsulation
// and (test-only) encapsulation. Then the host-key signature check that
// follows every exchange: Ed25519, and RSA-16384 with the exponent 2^64-1
// (a random signature: the check fails, after the exponentiation that is
// its whole cost). Usage: kex_cost [N], default 2000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/codec.h"
#include "ssh/crypto.h"
#include "ssh/hostkey.h"
#include "ssh/kex_methods.h"
#include "ssh/kex_hybrid.h"
#include "ssh/mlkem.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timeUs(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kex_cost: %s failed\n", what);
    std::exit(1);
  }
}

// The server's value for our ephemeral, as the other end would send it.
std::string serverValue(const ssh::Ephemeral& e) {
  if (e.Method->Kind == ssh::KexKind::Mlkem768X25519) {
    auto s = ssh::hybridServerReply(e.Public);
    must(s.ok(), "hybrid server reply");
    return s->Reply;
  }
  auto other = ssh::kexGenerate(*e.Method);
  must(other.ok(), "server key");
  return other->Public;
}

void exchange(const char* name, int n) {
  const ssh::KexMethod* m = ssh::findKex(name);
  must(m != nullptr, name);
  std::vector<double> gen, shared;
  for (int i = 0; i < n; ++i) {
    Result<ssh::Ephemeral> e = Error{""};
    gen.push_back(timeUs([&] { e = ssh::kexGenerate(*m); }));
    must(e.ok(), "key generation");
    std::string reply = serverValue(*e);
    bool ok = false;
    shared.push_back(timeUs([&] { ok = ssh::kexShared(*e, reply).ok(); }));
    must(ok, "shared secret");
  }
  double g = median(gen), s = median(shared);
  std::printf("%-30s keygen %8.1f us  shared %8.1f us  client total %8.1f us\n", name, g, s, g + s);
}

void mlkemParts(int n) {
  std::vector<double> kg, enc, dec;
  std::string pk(ssh::kMlkem768PublicLen, '\0'), sk(ssh::kMlkem768SecretLen, '\0');
  std::string ct(ssh::kMlkem768CiphertextLen, '\0'), k1(32, '\0'), k2(32, '\0');
  for (int i = 0; i < n; ++i) {
    kg.push_back(timeUs([&] {
      must(ssh::kemKeypair(ssh::KemAlgo::Mlkem768, pk.data(), pk.size(), sk.data(), sk.size()) == 0, "keypair");
    }));
    enc.push_back(timeUs([&] {
      must(ssh::kemEncap(ssh::KemAlgo::Mlkem768, pk.data(), pk.size(), ct.data(), ct.size(), k1.data(), 32, nullptr,
                         0) == 0,
           "encap");
    }));
    dec.push_back(timeUs([&] {
      must(ssh::kemDecap(ssh::KemAlgo::Mlkem768, sk.data(), sk.size(), ct.data(), ct.size(), k2.data(), 32, nullptr,
                         0) == 0,
           "decap");
    }));
    must(k1 == k2, "agreement");
  }
  std::printf("%-30s keygen %8.1f us  decap  %8.1f us  (encap, tests only: %.1f us)\n", "ML-KEM-768 alone",
              median(kg), median(dec), median(enc));
}

std::string fromHex(const char* hex) {
  std::string out;
  for (; hex[0] && hex[1]; hex += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16)));
  return out;
}

void signatureChecks(int n) {
  // Ed25519: RFC 8032's first test vector (the empty message), so that no
  // key is generated here (see random_windows.cc).
  std::string blob, sigBlob;
  ssh::putString(blob, "ssh-ed25519");
  ssh::putString(blob, fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ssh::putString(sigBlob, "ssh-ed25519");
  ssh::putString(sigBlob, fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
                                  "701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  auto ed = ssh::parseHostKey(blob);
  must(ed.ok(), "Ed25519 blob");
  std::vector<double> t;
  for (int i = 0; i < n; ++i)
    t.push_back(timeUs([&] { must(ssh::verifySignature(*ed, "ssh-ed25519", sigBlob, "").ok(), "Ed25519 check"); }));
  std::printf("%-30s check %8.1f us\n", "Ed25519 signature", median(t));

  std::string h(32, '\0');
  randomBytes(h.data(), h.size());
  std::string modulus(2048, '\0'), e(8, '\xff'), s(2048, '\0');
  randomBytes(modulus.data(), modulus.size());
  modulus[0] = static_cast<char>(modulus[0] | 0x80);
  modulus.back() = static_cast<char>(modulus.back() | 1);
  s = modulus;
  s[0] = 0x40;
  std::string rsaBlob, rsaSig;
  ssh::putString(rsaBlob, "ssh-rsa");
  ssh::putMpint(rsaBlob, e);
  ssh::putMpint(rsaBlob, modulus);
  ssh::putString(rsaSig, "rsa-sha2-256");
  ssh::putString(rsaSig, s);
  auto rsa = ssh::parseHostKey(rsaBlob);
  must(rsa.ok(), "RSA blob");
  t.clear();
  for (int i = 0; i < std::max(1, n / 50); ++i)
    t.push_back(timeUs([&] { (void)ssh::verifySignature(*rsa, "rsa-sha2-256", rsaSig, h); }));
  std::printf("%-30s check %8.1f us\n", "RSA-16384, e = 2^64-1", median(t));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 1) n = 1;
  cryptoInit();
  std::printf("median of %d runs, one thread\n", n);
  mlkemParts(n);
  exchange("curve25519-sha256", n);
  exchange("mlkem768x25519-sha256", n);
  exchange("ecdh-sha2-nistp256", std::max(1, n / 10));
  exchange("diffie-hellman-group18-sha512", std::max(1, n / 100));
  signatureChecks(n);
  return 0;
}
