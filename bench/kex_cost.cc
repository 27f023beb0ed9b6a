// The client's cost of one key exchange, per method: microseconds for our
// key generation and for the shared secret from a server's reply (the
// reply made beforehand, outside the timing), each the median of N runs.
// For the hybrid also its parts: ML-KEM-768 key generation, decapsulation
// and (test-only) encapsulation. Usage: kex_cost [N], default 2000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/crypto.h"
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
  return 0;
}
