// Random bytes from the system's generator, not libgcrypt's.
//
// libgcrypt 1.10 fills its pool on Windows by asking NtQuerySystemInformation
// for every information class up to 63, the system's whole handle list
// (class 16) among them, at the first draw and again for key generation.
// Under wine 8.0 that query crashes the wineserver when another process of
// the same server is ending at the time, and every program of that server
// dies or hangs with it. BCryptGenRandom makes no such query; libgcrypt's
// generator stays as the fallback should the system one ever refuse.
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "ssh/crypto.h"

namespace {

bool systemRandom(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ULONG n = len > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    len -= n;
  }
  return true;
}

}  // namespace

void randomBytes(void* out, size_t len) {
  if (!systemRandom(out, len)) gcry_randomize(out, len, GCRY_STRONG_RANDOM);
}

void nonceBytes(void* out, size_t len) {
  if (!systemRandom(out, len)) gcry_create_nonce(out, len);
}
