/*
 * Wraps libgcrypt's one-shot hash and its MAC handle to return SHA-1 and HMAC-SHA1 digests by
 * value, initialising the library on each call.
 */
#include "ssh/sha1.h"

#include <cstring>

#include "ssh/crypto.h"

Sha1Digest sha1(std::string_view data) {
  cryptoInit();
  Sha1Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA1, d.data(), data.data(), data.size());
  return d;
}

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  cryptoInit();
  Sha1Digest d{};
  gcry_mac_hd_t h = nullptr;
  // There is no error result: a failed open or key setup returns twenty zero bytes.
  if (gcry_mac_open(&h, GCRY_MAC_HMAC_SHA1, 0, nullptr) != 0) return d;
  MacPtr owner(h);
  // An empty key is valid HMAC; libgcrypt wants a non-null pointer.
  if (gcry_mac_setkey(h, key.empty() ? "" : key.data(), key.size()) != 0) return d;
  gcry_mac_write(h, data.data(), data.size());
  size_t n = d.size();
  gcry_mac_read(h, d.data(), &n);
  return d;
}
