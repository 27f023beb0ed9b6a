/*
 * Builds and parses SSH binary packets for one direction of a connection, encrypting and
 * authenticating them with the negotiated algorithms. A PacketCipher starts without encryption;
 * setKeys swaps in new ciphers and MACs, after which seal appends finished packets to a string and
 * open decodes them in place. The sequence number, the GCM IV and the CTR keystream advance with
 * the packets, so packets have to be handled in the order they are sent, and sending and receiving
 * need separate objects. setKeys leaves the sequence number running.
 */
#include "ssh/packet.h"

#include <cstring>

#include "common/wire.h"

namespace ssh {

namespace {

// The numbers are key length, IV length, block size and tag length. The 64 key bytes of
// chacha20-poly1305 are two 32-byte keys, and it has no IV because its nonce comes from the
// sequence number. The CTR modes have no tag of their own and need an entry from kMacs.
constexpr CipherSpec kCiphers[] = {
    {"aes128-gcm@openssh.com", CipherAlg::AesGcm, GCRY_CIPHER_AES128, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", CipherAlg::AesGcm, GCRY_CIPHER_AES256, 32, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", CipherAlg::ChachaPoly, GCRY_CIPHER_CHACHA20, 64, 0, 8, 16},
    {"aes128-ctr", CipherAlg::AesCtr, GCRY_CIPHER_AES128, 16, 16, 16, 0},
    {"aes192-ctr", CipherAlg::AesCtr, GCRY_CIPHER_AES192, 24, 16, 16, 0},
    {"aes256-ctr", CipherAlg::AesCtr, GCRY_CIPHER_AES256, 32, 16, 16, 0},
};
// Kept out of kCiphers, so findCipher does not return it. The block size of 8 still gives
// unencrypted packets their padding.
constexpr CipherSpec kNoCipher = {"none", CipherAlg::None, 0, 0, 0, 8, 0};

// The last column marks encrypt-then-MAC: the tag covers the ciphertext and the length field stays
// readable.
constexpr MacSpec kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", MacAlg::Sha256, GCRY_MAC_HMAC_SHA256, 32, 32, true},
    {"hmac-sha2-512-etm@openssh.com", MacAlg::Sha512, GCRY_MAC_HMAC_SHA512, 64, 64, true},
    {"hmac-sha2-256", MacAlg::Sha256, GCRY_MAC_HMAC_SHA256, 32, 32, false},
    {"hmac-sha2-512", MacAlg::Sha512, GCRY_MAC_HMAC_SHA512, 64, 64, false},
    {"hmac-sha1-etm@openssh.com", MacAlg::Sha1, GCRY_MAC_HMAC_SHA1, 20, 20, true},
    {"hmac-sha1", MacAlg::Sha1, GCRY_MAC_HMAC_SHA1, 20, 20, false},
};

void storeU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t readU32(const unsigned char* p) { return wire::loadU32(reinterpret_cast<const char*>(p)); }

// chacha20-poly1305's per-packet nonce: the sequence number, 64-bit big-endian.
void seqNonce(uint32_t seq, unsigned char nonce[8]) {
  std::memset(nonce, 0, 4);
  storeU32(nonce + 4, seq);
}

}  // namespace

// The result points into a static table, so PacketCipher can keep it. An unknown name gives
// nullptr, which setKeys refuses.
const CipherSpec* findCipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (name == c.Name) return &c;
  return nullptr;
}

const MacSpec* findMac(std::string_view name) {
  for (const auto& m : kMacs)
    if (name == m.Name) return &m;
  return nullptr;
}

PacketCipher::PacketCipher() : cipher_(&kNoCipher) {}

// Everything is built in local handles and moved into the members only after the last step that
// can fail, so an error leaves the previous keys in use.
Status PacketCipher::setKeys(const DirectionKeys& k) {
  const CipherSpec* c = k.Cipher;
  // The exact lengths also keep the later reads in bounds: 16 IV bytes for CTR and the second key
  // at offset 32 for chacha20-poly1305.
  if (c == nullptr || k.Key.size() != c->KeyLen || k.Iv.size() != c->IvLen) return Error{"bad key material"};
  auto openCipher = [](int algo, int mode, const char* key, size_t len, CipherPtr& out) -> Status {
    gcry_cipher_hd_t h = nullptr;
    gcry_error_t e = gcry_cipher_open(&h, algo, mode, 0);
    if (e) return Error{"cipher: " + gcryText(e)};
    // Ownership passes to out before the key is set, so the early return below does not lose the
    // handle.
    out.reset(h);
    if ((e = gcry_cipher_setkey(h, key, len))) return Error{"cipher key: " + gcryText(e)};
    return okStatus();
  };
  CipherPtr mainC, headerC;
  MacPtr hmac, poly;
  switch (c->Alg) {
    case CipherAlg::AesGcm:
      if (auto s = openCipher(c->GcryAlgo, GCRY_CIPHER_MODE_GCM, k.Key.data(), c->KeyLen, mainC); !s.ok()) return s;
      break;
    case CipherAlg::AesCtr:
      if (auto s = openCipher(c->GcryAlgo, GCRY_CIPHER_MODE_CTR, k.Key.data(), c->KeyLen, mainC); !s.ok()) return s;
      // The counter is set once per key and then runs on from packet to packet, unlike the GCM IV,
      // which is set again for each one.
      if (gcry_error_t e = gcry_cipher_setctr(mainC.get(), k.Iv.data(), 16)) return Error{"cipher: " + gcryText(e)};
      break;
    case CipherAlg::ChachaPoly: {
      // The first 32 bytes key the packet body and the Poly1305 key stream, the second 32 only the
      // length field. Poly1305 gets no key here because each packet derives its own.
      if (auto s = openCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, k.Key.data(), 32, mainC); !s.ok())
        return s;
      if (auto s = openCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, k.Key.data() + 32, 32, headerC); !s.ok())
        return s;
      gcry_mac_hd_t m = nullptr;
      if (gcry_error_t e = gcry_mac_open(&m, GCRY_MAC_POLY1305, 0, nullptr)) return Error{"mac: " + gcryText(e)};
      poly.reset(m);
      break;
    }
    case CipherAlg::None:
      return Error{"bad cipher"};
  }
  const MacSpec* mac = nullptr;
  // An AEAD cipher authenticates by itself, so k.Mac is ignored and mac_ becomes null. For CTR a
  // MAC is mandatory, which lets seal and open use mac_ there without a check.
  if (!isAead(*c)) {
    mac = k.Mac;
    if (mac == nullptr || k.MacKey.size() != mac->KeyLen) return Error{"bad MAC key material"};
    gcry_mac_hd_t m = nullptr;
    if (gcry_error_t e = gcry_mac_open(&m, mac->GcryAlgo, 0, nullptr)) return Error{"mac: " + gcryText(e)};
    hmac.reset(m);
    if (gcry_error_t e = gcry_mac_setkey(m, k.MacKey.data(), k.MacKey.size())) return Error{"mac key: " + gcryText(e)};
  }
  cipher_ = c;
  mac_ = mac;
  main_ = std::move(mainC);
  header_ = std::move(headerC);
  hmac_ = std::move(hmac);
  poly_ = std::move(poly);
  // IVs are 0, 12 or 16 bytes long; clearing first leaves no bytes of a longer old one behind.
  std::memset(iv_, 0, sizeof iv_);
  std::memcpy(iv_, k.Iv.data(), k.Iv.size());
  lengthDecrypted_ = false;
  return okStatus();
}

// Adds one to bytes 4 to 11 as a big-endian number, carrying only while a byte wraps: an ending of
// 00 ff becomes 01 00. Bytes 0 to 3 stay fixed. GCM must not use an IV twice under one key, so
// this follows each packet.
void PacketCipher::nextGcmIv() {
  // The last 8 bytes are the invocation counter.
  for (int i = 11; i >= 4; --i)
    if (++iv_[i] != 0) break;
}

// The sequence number is authenticated but not sent, so a lost, repeated or reordered packet fails
// the check. The reset drops the previous message and keeps the key.
void PacketCipher::macInput(const unsigned char* data, size_t len) {
  unsigned char s[4];
  storeU32(s, seq_);
  gcry_mac_reset(hmac_.get());
  gcry_mac_write(hmac_.get(), s, 4);
  gcry_mac_write(hmac_.get(), data, len);
}

void PacketCipher::macCompute(const unsigned char* data, size_t len, unsigned char* tag) {
  macInput(data, len);
  size_t n = mac_->Len;
  gcry_mac_read(hmac_.get(), tag, &n);
}

bool PacketCipher::macOk(const unsigned char* data, size_t len, const unsigned char* tag) {
  macInput(data, len);
  return gcry_mac_verify(hmac_.get(), tag, mac_->Len) == 0;
}

// Appends one whole packet to out: length, padding length, payload, padding, tag. The payload must
// not point into out, since the resize may move that buffer.
void PacketCipher::seal(std::string_view payload, std::string& out) {
  const CipherSpec& c = *cipher_;
  bool lengthOutside = isAead(c) || (mac_ != nullptr && mac_->Etm);
  size_t bs = c.BlockSize < 8 ? 8 : c.BlockSize;
  // The length field counts towards block alignment only if it is encrypted along with the rest.
  // For aes128-ctr with hmac-sha2-256 and 10 payload bytes, covered is 15 and pad 1, which is
  // under the minimum of 4 and becomes 17. packetLen is then 28, and 4 + 28 fills two blocks.
  size_t covered = (lengthOutside ? 0 : 4) + 1 + payload.size();
  size_t pad = bs - covered % bs;
  if (pad < 4) pad += bs;
  uint32_t packetLen = static_cast<uint32_t>(1 + payload.size() + pad);
  size_t tagLen = isAead(c) ? c.TagLen : (mac_ ? mac_->Len : 0);
  size_t start = out.size();
  out.resize(start + 4 + packetLen + tagLen);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  storeU32(p, packetLen);
  p[4] = static_cast<unsigned char>(pad);
  std::memcpy(p + 5, payload.data(), payload.size());
  nonceBytes(p + 5 + payload.size(), pad);
  unsigned char* tag = p + 4 + packetLen;

  switch (c.Alg) {
    case CipherAlg::None:
      break;
    case CipherAlg::AesGcm:
      gcry_cipher_setiv(main_.get(), iv_, 12);
      // The length goes out in the clear, because the receiver needs it to find the end of the
      // packet, but the tag covers it as additional data.
      gcry_cipher_authenticate(main_.get(), p, 4);
      gcry_cipher_final(main_.get());
      gcry_cipher_encrypt(main_.get(), p + 4, packetLen, nullptr, 0);
      gcry_cipher_gettag(main_.get(), tag, 16);
      nextGcmIv();
      break;
    case CipherAlg::ChachaPoly: {
      unsigned char nonce[8], polyKey[64] = {};
      seqNonce(seq_, nonce);
      gcry_cipher_setiv(header_.get(), nonce, 8);
      gcry_cipher_encrypt(header_.get(), p, 4, nullptr, 0);
      gcry_cipher_setiv(main_.get(), nonce, 8);
      // Block 0 of the main stream keys Poly1305; the payload uses block 1 on.
      gcry_cipher_encrypt(main_.get(), polyKey, 64, nullptr, 0);
      gcry_cipher_encrypt(main_.get(), p + 4, packetLen, nullptr, 0);
      // Only 32 of the 64 bytes are the key; the whole block is drawn so that the body starts at
      // block 1.
      gcry_mac_setkey(poly_.get(), polyKey, 32);
      // The tag covers the encrypted length and body, so it is computed after both.
      gcry_mac_write(poly_.get(), p, 4 + packetLen);
      size_t n = 16;
      gcry_mac_read(poly_.get(), tag, &n);
      std::memset(polyKey, 0, sizeof polyKey);
      break;
    }
    case CipherAlg::AesCtr:
      if (mac_->Etm) {
        gcry_cipher_encrypt(main_.get(), p + 4, packetLen, nullptr, 0);
        macCompute(p, 4 + packetLen, tag);
      } else {
        // Without encrypt-then-MAC the tag covers the plaintext, so it must be taken before the
        // encryption overwrites it in place.
        macCompute(p, 4 + packetLen, tag);
        gcry_cipher_encrypt(main_.get(), p, 4 + packetLen, nullptr, 0);
      }
      break;
  }
  // Unencrypted packets count as well, so the first packet under new keys carries on the
  // numbering.
  ++seq_;
}

Decoded PacketCipher::fail(std::string why) {
  Decoded d;
  d.State = Decoded::Failed;
  d.Error = std::move(why);
  return d;
}

// Decodes the packet at the start of buf in place. If bytes are missing, Need is the total wanted
// from the start of buf, not the remainder, and the caller tries again with the same bytes still
// in front. Bytes after the packet are left alone.
Decoded PacketCipher::open(unsigned char* buf, size_t avail) {
  const CipherSpec& c = *cipher_;
  size_t bs = c.BlockSize < 8 ? 8 : c.BlockSize;
  bool etm = mac_ != nullptr && mac_->Etm;
  size_t tagLen = isAead(c) ? c.TagLen : (mac_ ? mac_->Len : 0);
  Decoded d;
  // The first block (or the length field alone) tells the packet's size.
  size_t head = (c.Alg == CipherAlg::AesCtr && !etm) ? bs : 4;
  if (avail < head && !lengthDecrypted_) {
    d.Need = head;
    return d;
  }
  uint32_t len = 0;
  switch (c.Alg) {
    case CipherAlg::None:
    case CipherAlg::AesGcm:
      len = readU32(buf);
      break;
    case CipherAlg::ChachaPoly: {
      unsigned char nonce[8], lenBytes[4];
      seqNonce(seq_, nonce);
      // The length is decrypted into a copy: buf has to keep the encrypted form for the tag, and a
      // repeated call for the same packet reads it again.
      gcry_cipher_setiv(header_.get(), nonce, 8);
      gcry_cipher_decrypt(header_.get(), lenBytes, 4, buf, 4);
      len = readU32(lenBytes);
      break;
    }
    case CipherAlg::AesCtr:
      if (etm) {
        len = readU32(buf);
      } else {
        // The CTR keystream only moves forward, so the first block may be decrypted just once even
        // if open is called several times before the packet is complete. The flag and packetLen_
        // carry that over between calls.
        if (!lengthDecrypted_) {
          gcry_cipher_decrypt(main_.get(), buf, bs, nullptr, 0);
          packetLen_ = readU32(buf);
          lengthDecrypted_ = true;
        }
        len = packetLen_;
      }
      break;
  }
  bool lengthOutside = isAead(c) || etm;
  // The length is not authenticated yet, so it is bounded before it can turn into a request for
  // more bytes.
  if (len > kMaxPacketLength) return fail("packet length " + std::to_string(len) + " is over the limit");
  // Five is the padding length byte plus the minimum padding of 4. In plain CTR mode this also
  // guarantees at least one full block, so 4 + len - bs below cannot go under zero.
  if (len < 5 || ((lengthOutside ? 0 : 4) + len) % bs != 0)
    return fail("packet length " + std::to_string(len) + " is not a whole number of cipher blocks");
  size_t total = 4 + size_t(len) + tagLen;
  if (avail < total) {
    d.Need = total;
    return d;
  }
  unsigned char* tag = buf + 4 + len;
  switch (c.Alg) {
    case CipherAlg::None:
      break;
    case CipherAlg::AesGcm:
      gcry_cipher_setiv(main_.get(), iv_, 12);
      gcry_cipher_authenticate(main_.get(), buf, 4);
      gcry_cipher_final(main_.get());
      gcry_cipher_decrypt(main_.get(), buf + 4, len, nullptr, 0);
      // The tag can be checked only after decrypting, so on failure buf holds unauthenticated
      // plaintext that must not be used.
      if (gcry_cipher_checktag(main_.get(), tag, 16) != 0) return fail("message authentication failed");
      nextGcmIv();
      break;
    case CipherAlg::ChachaPoly: {
      unsigned char nonce[8], polyKey[64] = {};
      seqNonce(seq_, nonce);
      gcry_cipher_setiv(main_.get(), nonce, 8);
      gcry_cipher_encrypt(main_.get(), polyKey, 64, nullptr, 0);
      gcry_mac_setkey(poly_.get(), polyKey, 32);
      std::memset(polyKey, 0, sizeof polyKey);
      gcry_mac_write(poly_.get(), buf, 4 + len);
      // Checked before decrypting, so a failed packet stays ciphertext in buf.
      if (gcry_mac_verify(poly_.get(), tag, 16) != 0) return fail("message authentication failed");
      gcry_cipher_decrypt(main_.get(), buf + 4, len, nullptr, 0);
      break;
    }
    case CipherAlg::AesCtr:
      if (etm) {
        if (!macOk(buf, 4 + len, tag)) return fail("message authentication failed");
        gcry_cipher_decrypt(main_.get(), buf + 4, len, nullptr, 0);
      } else {
        // The first block was already decrypted to learn the length, and the MAC covers plaintext,
        // so the rest is decrypted before the check. With len 12 nothing is left to decrypt.
        gcry_cipher_decrypt(main_.get(), buf + bs, 4 + len - bs, nullptr, 0);
        lengthDecrypted_ = false;
        if (!macOk(buf, 4 + len, tag)) return fail("message authentication failed");
      }
      break;
  }
  size_t pad = buf[4];
  // Keeps the subtraction below from wrapping: for len 12 a padding of 11 leaves an empty payload,
  // and 12 is refused.
  if (pad < 4 || pad + 1 > len) return fail("bad padding length " + std::to_string(pad));
  ++seq_;
  d.State = Decoded::Ready;
  d.PayloadOffset = 5;
  // For len 28 and pad 17 this gives the 10 payload bytes; Consumed also takes in the length field
  // and the tag.
  d.PayloadLen = len - 1 - pad;
  d.Consumed = total;
  return d;
}

}  // namespace ssh
