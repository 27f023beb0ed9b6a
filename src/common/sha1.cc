#include "common/sha1.h"

#include <cstring>
#include <string>

namespace {

uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

struct Sha1 {
  uint32_t H[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint8_t Block[64];
  size_t Used = 0;
  uint64_t Total = 0;

  void compress() {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(Block[4 * i]) << 24 | uint32_t(Block[4 * i + 1]) << 16 |
             uint32_t(Block[4 * i + 2]) << 8 | uint32_t(Block[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
  }

  void update(std::string_view data) {
    for (char ch : data) {
      Block[Used++] = static_cast<uint8_t>(ch);
      if (Used == 64) {
        compress();
        Used = 0;
      }
    }
    Total += data.size();
  }

  Sha1Digest finish() {
    uint64_t bits = Total * 8;
    uint8_t pad = 0x80;
    update(std::string_view(reinterpret_cast<char*>(&pad), 1));
    uint8_t zero = 0;
    while (Used != 56) update(std::string_view(reinterpret_cast<char*>(&zero), 1));
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<char*>(len), 8));
    Sha1Digest out;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(H[i] >> (24 - 8 * j));
    return out;
  }
};

}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1 s;
  s.update(data);
  return s.finish();
}

Sha1Digest hmacSha1(std::string_view key, std::string_view data) {
  std::string k(key);
  if (k.size() > 64) {
    Sha1Digest d = sha1(k);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (int i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha1 inner;
  inner.update(ipad);
  inner.update(data);
  Sha1Digest ih = inner.finish();
  Sha1 outer;
  outer.update(opad);
  outer.update(std::string_view(reinterpret_cast<const char*>(ih.data()), ih.size()));
  return outer.finish();
}
