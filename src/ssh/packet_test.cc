/*
 * Seals packets with one PacketCipher and opens them with another that holds the same keys, over a
 * table of cipher and MAC pairings, then covers the GCM counter, refused key material and
 * unencrypted framing on their own. The fixture makes random keys and sets them on both ends
 * before a test body runs. Sender and receiver each count packets, so a packet opens when it is
 * taken in the order it was sealed; several tests break that order on purpose. Since open()
 * decrypts in place, a test that needs the wire bytes again works on a copy.
 */
#include "ssh/packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <vector>

#include "ssh/codec.h"

namespace ssh {
namespace {

struct Suite {
  const char* Cipher;
  const char* Mac;  // nullptr with an AEAD cipher
};

void PrintTo(const Suite& s, std::ostream* os) { *os << s.Cipher << (s.Mac ? " " : "") << (s.Mac ? s.Mac : ""); }

std::vector<Suite> allSuites() {
  // The AEAD ciphers stand alone, and the loops below pair 3 CTR ciphers with 6 MACs, so 3 + 18 =
  // 21 suites come out.
  std::vector<Suite> out = {{"aes128-gcm@openssh.com", nullptr},
                            {"aes256-gcm@openssh.com", nullptr},
                            {"chacha20-poly1305@openssh.com", nullptr}};
  for (const char* c : {"aes128-ctr", "aes192-ctr", "aes256-ctr"})
    for (const char* m : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                          "hmac-sha2-512", "hmac-sha1-etm@openssh.com", "hmac-sha1"})
      out.push_back({c, m});
  return out;
}

std::string suiteName(const testing::TestParamInfo<Suite>& info) {
  std::string n = std::string(info.param.Cipher) + "_" + (info.param.Mac ? info.param.Mac : "aead");
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

std::string randomString(size_t n) {
  std::string s(n, '\0');
  if (n) randomBytes(s.data(), n);
  return s;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // i * 131 alone repeats after 256 bytes; adding i / 256 shifts each further run, so data moved
  // by 256 bytes would show. With seed 1, byte 0 is 7 and byte 256 is 8.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xff);
  return s;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Opens the packet at the front of `buf`; a NeedMore is answered with zero
// bytes up to what the decoder asked for, as a stream of junk would be.
Decoded openPadded(PacketCipher& rx, std::string& buf) {
  // The loop ends because a further round always starts with a longer buffer, and the check below
  // bounds how long it may get.
  for (;;) {
    Decoded d = rx.open(bytes(buf), buf.size());
    if (d.State != Decoded::NeedMore) return d;
    // A Need that the buffer already meets would loop forever, and one above kMaxWirePacket would
    // mean that an oversized length had got through.
    if (d.Need <= buf.size() || d.Need > kMaxWirePacket) {
      ADD_FAILURE() << "NeedMore asks for " << d.Need << " with " << buf.size() << " bytes there";
      return d;
    }
    buf.resize(d.Need, '\0');
  }
}

class PacketSuite : public testing::TestWithParam<Suite> {
 protected:
  void SetUp() override {
    cryptoInit();
    const Suite& s = GetParam();
    keys_.Cipher = findCipher(s.Cipher);
    ASSERT_NE(keys_.Cipher, nullptr);
    if (s.Mac) {
      keys_.Mac = findMac(s.Mac);
      ASSERT_NE(keys_.Mac, nullptr);
      keys_.MacKey = randomString(keys_.Mac->KeyLen);
    }
    keys_.Key = randomString(keys_.Cipher->KeyLen);
    keys_.Iv = randomString(keys_.Cipher->IvLen);
    // Both ends get the same key, IV and MAC key, so what tx_ seals rx_ can open. A failed ASSERT
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(tx_.setKeys(keys_).ok());
    ASSERT_TRUE(rx_.setKeys(keys_).ok());
  }

  // The length field is read before the rest only with CTR and a MAC over
  // the plaintext; there the first cipher block has to be in.
  size_t headBytes() const {
    // An AEAD suite has no Mac, so etm is false there too; the test on AesCtr is what keeps such a
    // suite at 4 bytes.
    bool etm = keys_.Mac && keys_.Mac->Etm;
    return keys_.Cipher->Alg == CipherAlg::AesCtr && !etm ? keys_.Cipher->BlockSize : 4;
  }

  DirectionKeys keys_;
  PacketCipher tx_, rx_;
};

TEST_P(PacketSuite, SealThenOpenManySizes) {
  // The small sizes lie around multiples of 4, 8 and 16, where the padding length jumps. 32768 + 9
  // is a full channel data message: a type byte, the channel number and the data length come
  // before the data.
  const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 11, 12, 15, 16, 17, 31, 32, 33, 255, 1000, 4096, 32768 + 9, 40000};
  std::string wire;
  std::vector<std::string> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(pattern(sizes[i], static_cast<unsigned>(i)));
    tx_.seal(sent.back(), wire);
  }
  EXPECT_EQ(tx_.seq(), std::size(sizes));
  // Encrypted: no run of the payload shows on the wire.
  EXPECT_EQ(wire.find(sent.back().substr(100, 32)), std::string::npos);

  size_t off = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    // The packets lie back to back in one string. PayloadOffset counts from the pointer given
    // here, so off is added to it below, and Consumed alone leads to the next packet.
    Decoded d = rx_.open(bytes(wire) + off, wire.size() - off);
    ASSERT_EQ(d.State, Decoded::Ready) << d.Error;
    EXPECT_EQ(wire.substr(off + d.PayloadOffset, d.PayloadLen), sent[i]);
    EXPECT_EQ(rx_.seq(), i + 1);
    off += d.Consumed;
  }
  EXPECT_EQ(off, wire.size());
}

TEST_P(PacketSuite, ByteByByte) {
  const std::vector<std::string> sent = {pattern(0, 1), pattern(100, 2), pattern(5000, 3), pattern(17, 4)};
  std::string wire;
  std::vector<size_t> ends;
  for (const auto& p : sent) {
    tx_.seal(p, wire);
    ends.push_back(wire.size());
  }
  std::string buf;
  size_t got = 0, start = 0;  // start: wire offset of buf[0]
  for (size_t i = 0; i < wire.size(); ++i) {
    // The same buffer has to grow from call to call: open() may already have decrypted the length
    // field in it, and a fresh copy of the wire bytes would bring the encrypted length back.
    buf.push_back(wire[i]);
    Decoded d = rx_.open(bytes(buf), buf.size());
    ASSERT_NE(d.State, Decoded::Failed) << d.Error << " at byte " << i;
    if (d.State == Decoded::NeedMore) {
      ASSERT_LT(got, sent.size());
      // Asking for more than the packet has would wait forever.
      EXPECT_GT(d.Need, buf.size());
      // ends[got] - start is the full wire size of the current packet, because start is where its
      // first byte lies in wire.
      EXPECT_LE(d.Need, ends[got] - start) << "at byte " << i;
      continue;
    }
    ASSERT_LT(got, sent.size());
    EXPECT_EQ(start + d.Consumed, ends[got]) << "complete before its last byte";
    EXPECT_EQ(buf.substr(d.PayloadOffset, d.PayloadLen), sent[got]);
    // Moving start along with the erase keeps it the wire offset of buf[0], on which the two
    // checks against ends rest.
    start += d.Consumed;
    buf.erase(0, d.Consumed);
    ++got;
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_TRUE(buf.empty());
}

TEST_P(PacketSuite, EveryFlippedBitFails) {
  std::string wire;
  tx_.seal(pattern(50, 9), wire);
  for (size_t bit = 0; bit < wire.size() * 8; ++bit) {
    // A new receiver for each bit starts with sequence number 0 and the first IV, as the sender
    // did, so the flipped bit is the one difference.
    PacketCipher rx;
    ASSERT_TRUE(rx.setKeys(keys_).ok());
    std::string buf = wire;
    // Bit 19, for example, is bit 3 of byte 2, mask 0x08.
    buf[bit / 8] = static_cast<char>(buf[bit / 8] ^ (1 << (bit % 8)));
    // A flip in the length field can announce a longer packet than was sent. The zero padding lets
    // the decoder reach its tag check instead of waiting for more.
    Decoded d = openPadded(rx, buf);
    ASSERT_EQ(d.State, Decoded::Failed) << "bit " << bit << " of " << wire.size() * 8;
  }
}

TEST_P(PacketSuite, DroppedOrReplayedPacketFails) {
  std::string p0, p1, p2;
  tx_.seal("first", p0);
  tx_.seal("second", p1);
  tx_.seal("third", p2);
  // open() decrypts in place: each receiver gets its own copies.
  auto openCopy = [](PacketCipher& rx, std::string wire) { return openPadded(rx, wire).State; };
  ASSERT_EQ(openCopy(rx_, p0), Decoded::Ready);
  // The receiver now stands at packet 1, while p0 was sealed as packet 0, so the tag no longer
  // matches.
  EXPECT_EQ(openCopy(rx_, p0), Decoded::Failed) << "replayed";
  // rx_ has just failed, so the dropped packet is tried on a new receiver with the same keys.
  PacketCipher rx;
  ASSERT_TRUE(rx.setKeys(keys_).ok());
  ASSERT_EQ(openCopy(rx, p0), Decoded::Ready);
  EXPECT_EQ(openCopy(rx, p2), Decoded::Failed) << "dropped";
}

TEST_P(PacketSuite, LengthOverLimitFailsOnItsFirstBytes) {
  std::string wire;
  // packet_length counts the padding length byte and the padding as well, so a payload of
  // kMaxPacketLength already puts it over the limit.
  tx_.seal(std::string(kMaxPacketLength, 'x'), wire);
  // Just the bytes that hold the length are handed over. The refusal must come from them, before
  // the decoder asks for the rest.
  Decoded d = rx_.open(bytes(wire), headBytes());
  EXPECT_EQ(d.State, Decoded::Failed);
  EXPECT_NE(d.Error.find("over the limit"), std::string::npos) << d.Error;
}

TEST_P(PacketSuite, LargestPacketOpens) {
  // Padding takes at most two blocks: this payload keeps packet_length
  // within the limit.
  std::string payload = pattern(kMaxPacketLength - 40, 5), wire;
  // The padding length byte and the payload make 262105 bytes, which leaves 39 for padding before
  // packet_length would pass 262144.
  tx_.seal(payload, wire);
  Decoded d = rx_.open(bytes(wire), wire.size());
  ASSERT_EQ(d.State, Decoded::Ready) << d.Error;
  EXPECT_EQ(wire.substr(d.PayloadOffset, d.PayloadLen), payload);
}

TEST_P(PacketSuite, ResetSeq) {
  std::string wire;
  tx_.seal("a", wire);
  tx_.seal("b", wire);
  size_t off = 0;
  for (int i = 0; i < 2; ++i) {
    Decoded d = rx_.open(bytes(wire) + off, wire.size() - off);
    ASSERT_EQ(d.State, Decoded::Ready);
    off += d.Consumed;
  }
  // The keys stay as they are. Resetting both ends after the same number of packets leaves them in
  // step, so the next packet must open.
  tx_.resetSeq();
  rx_.resetSeq();
  EXPECT_EQ(tx_.seq(), 0u);
  EXPECT_EQ(rx_.seq(), 0u);
  std::string p;
  tx_.seal("after reset", p);
  Decoded d = rx_.open(bytes(p), p.size());
  ASSERT_EQ(d.State, Decoded::Ready) << d.Error;
  EXPECT_EQ(p.substr(d.PayloadOffset, d.PayloadLen), "after reset");
  EXPECT_EQ(rx_.seq(), 1u);

  // One side alone reset: the sequence number is part of the MAC or nonce
  // everywhere but in AES-GCM, whose IV counter runs on regardless.
  tx_.resetSeq();
  std::string q;
  tx_.seal("one side", q);
  // rx_ expects number 1 while this packet was sealed as number 0. With ChaCha20 the length then
  // decrypts to a wrong value, which may ask for more bytes, hence openPadded.
  Decoded e = openPadded(rx_, q);
  if (keys_.Cipher->Alg == CipherAlg::AesGcm)
    EXPECT_EQ(e.State, Decoded::Ready) << e.Error;
  else
    EXPECT_EQ(e.State, Decoded::Failed);
}

INSTANTIATE_TEST_SUITE_P(All, PacketSuite, testing::ValuesIn(allSuites()), suiteName);

// The nonce's last 8 bytes count packets as one 64-bit number: checked with
// libgcrypt's GCM directly, across a carry out of the low 32 bits.
TEST(Packet, GcmInvocationCounterCarries) {
  cryptoInit();
  DirectionKeys k;
  k.Cipher = findCipher("aes128-gcm@openssh.com");
  k.Key = randomString(16);
  const std::string fixed = "\x01\x02\x03\x04";
  // The explicit length of 8 is needed because the literal contains zero bytes, at which a plain
  // conversion to std::string would stop.
  k.Iv = fixed + std::string("\x00\x00\x00\xff\xff\xff\xff\xfe", 8);
  // From ...ff ff ff ff ff the next value is 00 00 01 00 00 00 00 00: the carry runs through the
  // low 32 bits and on through the byte above them. A 32-bit counter would wrap to ff 00 00 00 00
  // instead.
  const std::string counters[] = {std::string("\x00\x00\x00\xff\xff\xff\xff\xfe", 8),
                                  std::string("\x00\x00\x00\xff\xff\xff\xff\xff", 8),
                                  std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8),
                                  std::string("\x00\x00\x01\x00\x00\x00\x00\x01", 8)};
  PacketCipher tx;
  ASSERT_TRUE(tx.setKeys(k).ok());
  gcry_cipher_hd_t h = nullptr;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0), 0u);
  // The handle gets its owner at once, so an ASSERT that returns early still closes it.
  CipherPtr gcm(h);
  ASSERT_EQ(gcry_cipher_setkey(h, k.Key.data(), 16), 0u);
  for (size_t i = 0; i < std::size(counters); ++i) {
    SCOPED_TRACE(i);
    std::string wire, payload = "packet " + std::to_string(i);
    tx.seal(payload, wire);
    uint32_t len = loadU32(wire.data());
    // On the wire are 4 length bytes, len encrypted bytes and a 16-byte tag.
    ASSERT_EQ(wire.size(), 4 + len + 16u);
    std::string iv = fixed + counters[i];
    // Setting the IV starts a new GCM message. The length field is then authenticated without
    // being encrypted, and this has to happen before any data is decrypted.
    ASSERT_EQ(gcry_cipher_setiv(h, iv.data(), 12), 0u);
    ASSERT_EQ(gcry_cipher_authenticate(h, wire.data(), 4), 0u);
    ASSERT_EQ(gcry_cipher_final(h), 0u);
    // A null input makes libgcrypt decrypt in place, so wire holds the plaintext from here on.
    ASSERT_EQ(gcry_cipher_decrypt(h, wire.data() + 4, len, nullptr, 0), 0u);
    EXPECT_EQ(gcry_cipher_checktag(h, wire.data() + 4 + len, 16), 0u);
    // The payload starts at 5, after the 4 length bytes and the padding length byte.
    EXPECT_EQ(wire.substr(5, payload.size()), payload);
  }
}

TEST(Packet, SetKeysRefusesWrongMaterial) {
  cryptoInit();
  // Builds a complete, acceptable set of keys, so each refusal below comes from the one thing
  // changed afterwards. The names must be known ones, as the cipher is used without a null check.
  auto keysFor = [](const char* cipher, const char* mac) {
    DirectionKeys k;
    k.Cipher = findCipher(cipher);
    k.Mac = mac ? findMac(mac) : nullptr;
    k.Key = randomString(k.Cipher->KeyLen);
    k.Iv = randomString(k.Cipher->IvLen);
    if (k.Mac) k.MacKey = randomString(k.Mac->KeyLen);
    return k;
  };
  PacketCipher pc;
  DirectionKeys k = keysFor("aes128-gcm@openssh.com", nullptr);
  ASSERT_TRUE(pc.setKeys(k).ok());
  k.Iv.pop_back();
  EXPECT_FALSE(pc.setKeys(k).ok());
  k = keysFor("chacha20-poly1305@openssh.com", nullptr);
  // This cipher takes two 32-byte keys, one for the length and one for the payload; 32 bytes are
  // half of that.
  k.Key.resize(32);
  EXPECT_FALSE(pc.setKeys(k).ok());
  k = keysFor("aes256-ctr", "hmac-sha2-512");
  // The same object takes good keys again after the two refusals before it.
  ASSERT_TRUE(pc.setKeys(k).ok());
  k.MacKey.pop_back();
  EXPECT_FALSE(pc.setKeys(k).ok());
  // CTR gives no integrity by itself, so it is refused without a MAC.
  k = keysFor("aes256-ctr", nullptr);
  EXPECT_FALSE(pc.setKeys(k).ok());
  k = DirectionKeys{};
  EXPECT_FALSE(pc.setKeys(k).ok());
}

// Before the first NEWKEYS: packets are in the clear, so malformed ones can
// be written by hand.
TEST(Packet, PlainFraming) {
  cryptoInit();
  // bodyBytes covers payload and padding together, so a complete packet has bodyBytes = len - 1.
  // The padding length is written as given, even where it cannot be true.
  auto packet = [](uint32_t len, uint8_t pad, size_t bodyBytes) {
    std::string p;
    putU32(p, len);
    p += static_cast<char>(pad);
    p.append(bodyBytes, 'p');
    return p;
  };
  // For 7 payload bytes, 12 - 1 - 4 = 7, and 4 + 12 = 16 is a multiple of 8. The bad packets
  // mostly break one rule at a time: length 4 makes 8 aligned bytes but has no room for 1 + 4, and
  // kMaxPacketLength + 4 is aligned as well, so the limit has to stop it.
  struct Case {
    const char* What;
    std::string Wire;
    bool Ok;
    size_t PayloadLen;
  } cases[] = {
      {"7 payload bytes, 4 padding", packet(12, 4, 11), true, 7},
      {"empty payload, 11 padding", packet(12, 11, 11), true, 0},
      {"padding 3", packet(12, 3, 11), false, 0},
      {"padding 0", packet(12, 0, 11), false, 0},
      {"padding longer than the packet", packet(12, 12, 11), false, 0},
      {"padding past the end", packet(12, 255, 11), false, 0},
      {"not block aligned", packet(13, 4, 12), false, 0},
      {"shorter than a padding byte and 4 bytes", packet(4, 4, 3), false, 0},
      {"zero length", packet(0, 0, 0) + std::string(3, '\0'), false, 0},
      {"over the limit", packet(kMaxPacketLength + 4, 4, 0), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    PacketCipher rx;
    EXPECT_FALSE(rx.encrypted());
    Decoded d = rx.open(bytes(c.Wire), c.Wire.size());
    if (c.Ok) {
      ASSERT_EQ(d.State, Decoded::Ready) << d.Error;
      EXPECT_EQ(d.PayloadOffset, 5u);
      EXPECT_EQ(d.PayloadLen, c.PayloadLen);
      EXPECT_EQ(d.Consumed, c.Wire.size());
      EXPECT_EQ(rx.seq(), 1u);
    } else {
      EXPECT_EQ(d.State, Decoded::Failed);
      // A refused packet is not counted.
      EXPECT_EQ(rx.seq(), 0u);
    }
  }
}

TEST(Packet, PlainSealIsWellFormed) {
  cryptoInit();
  PacketCipher tx, rx;
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 10u, 100u}) {
    std::string wire, payload = pattern(n, 1);
    tx.seal(payload, wire);
    // The 4 length bytes count towards the alignment. An empty payload needs at least 11 bytes of
    // padding: 5 + 3 would be 8, but padding below 4 is not allowed, so the next fit is 5 + 11 =
    // 16.
    EXPECT_EQ(wire.size() % 8, 0u);
    EXPECT_EQ(loadU32(wire.data()), wire.size() - 4);
    EXPECT_GE(static_cast<unsigned char>(wire[4]), 4u);
    EXPECT_EQ(wire.substr(5, n), payload);
    Decoded d = rx.open(bytes(wire), wire.size());
    ASSERT_EQ(d.State, Decoded::Ready) << d.Error;
    EXPECT_EQ(d.PayloadLen, n);
  }
}

}  // namespace
}  // namespace ssh
