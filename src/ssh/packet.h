// The binary packet protocol (RFC 4253 section 6) with the ciphers and MACs
// we offer: framing, padding, encryption, integrity and sequence numbers,
// one PacketCipher per direction. Incoming packets are decrypted in place
// in the caller's receive buffer; nothing of a packet is used before its
// MAC or AEAD tag has verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ssh/crypto.h"

namespace ssh {

// The largest packet_length field we accept: far above what a server with
// a 32768-byte channel packet sends, and checked before anything is read.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;
// Room a receive buffer needs for the largest packet: length field, packet
// and tag.
inline constexpr size_t kMaxWirePacket = 4 + kMaxPacketLength + 64;

enum class CipherAlg { None, AesGcm, ChachaPoly, AesCtr };
enum class MacAlg { None, Sha256, Sha512, Sha1 };

struct CipherSpec {
  const char* Name;
  CipherAlg Alg;
  int GcryAlgo;  // GCRY_CIPHER_*
  size_t KeyLen, IvLen, BlockSize, TagLen;
};
struct MacSpec {
  const char* Name;
  MacAlg Alg;
  int GcryAlgo;  // GCRY_MAC_*
  size_t KeyLen, Len;
  bool Etm;
};

const CipherSpec* findCipher(std::string_view name);
const MacSpec* findMac(std::string_view name);
inline bool isAead(const CipherSpec& c) { return c.TagLen > 0; }

struct DirectionKeys {
  const CipherSpec* Cipher = nullptr;
  const MacSpec* Mac = nullptr;  // unused with an AEAD cipher
  std::string Key, Iv, MacKey;
};

struct Decoded {
  enum Outcome { NeedMore, Ready, Failed } State = NeedMore;
  size_t Need = 0;           // NeedMore: total bytes this packet needs, at least
  size_t PayloadOffset = 0;  // Ready: payload position in the buffer
  size_t PayloadLen = 0;
  size_t Consumed = 0;       // Ready: wire bytes of the whole packet
  std::string Error;         // Failed
};

class PacketCipher {
 public:
  PacketCipher();
  // Switches to new keys (after NEWKEYS). Errors only from the library.
  Status setKeys(const DirectionKeys& k);

  // Appends the wire form of one packet carrying `payload`.
  void seal(std::string_view payload, std::string& out);

  // Decodes the packet at the start of buf[0, avail): NeedMore until the
  // whole packet is there (call again with the same start and more bytes),
  // then Ready with the payload decrypted in place.
  Decoded open(unsigned char* buf, size_t avail);

  uint32_t seq() const { return seq_; }
  void resetSeq() { seq_ = 0; }
  bool encrypted() const { return cipher_ != nullptr && cipher_->Alg != CipherAlg::None; }

 private:
  Decoded fail(std::string why);
  // The HMAC over the sequence number and `data`, ready to read or verify.
  void macInput(const unsigned char* data, size_t len);
  bool macOk(const unsigned char* data, size_t len, const unsigned char* tag);
  void macCompute(const unsigned char* data, size_t len, unsigned char* tag);
  void nextGcmIv();

  const CipherSpec* cipher_ = nullptr;
  const MacSpec* mac_ = nullptr;
  CipherPtr main_;    // the payload cipher (chacha: K_2)
  CipherPtr header_;  // chacha's length cipher (K_1)
  MacPtr hmac_;
  MacPtr poly_;
  unsigned char iv_[16] = {};
  uint32_t seq_ = 0;
  // An encrypted length that was decrypted in place on an earlier call
  // (CTR without encrypt-then-MAC), so it is not decrypted twice.
  bool lengthDecrypted_ = false;
  uint32_t packetLen_ = 0;
};

}  // namespace ssh
