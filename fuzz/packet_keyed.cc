// The packet decoder under each kind of cipher, with keys both ends know:
// garbage from a server, our own packets sealed and opened again, and our
// own packets with one bit flipped on the way.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "ssh/crypto.h"
#include "ssh/packet.h"

namespace {

struct Suite {
  const char* Cipher;
  const char* Mac;
};
constexpr Suite kSuites[] = {
    {"aes128-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha1"},
};

ssh::DirectionKeys fixedKeys(const Suite& s) {
  ssh::DirectionKeys k;
  k.Cipher = ssh::findCipher(s.Cipher);
  FUZZ_CHECK(k.Cipher != nullptr);
  k.Key.resize(k.Cipher->KeyLen);
  for (size_t i = 0; i < k.Key.size(); ++i) k.Key[i] = static_cast<char>(0x11 * i + 1);
  k.Iv.resize(k.Cipher->IvLen);
  for (size_t i = 0; i < k.Iv.size(); ++i) k.Iv[i] = static_cast<char>(0xa0 + i);
  if (s.Mac) {
    k.Mac = ssh::findMac(s.Mac);
    FUZZ_CHECK(k.Mac != nullptr);
    k.MacKey.assign(k.Mac->KeyLen, '\x5c');
  }
  return k;
}

// A receive buffer that the bytes reach a few at a time, as from a socket;
// what has not arrived yet is poisoned, so the decoder cannot peek at it.
class Arrivals {
 public:
  explicit Arrivals(std::string_view wire) : size_(wire.size()), buf_(new unsigned char[wire.size() + 1]) {
    std::memcpy(buf_.get(), wire.data(), wire.size());
    ASAN_POISON_MEMORY_REGION(buf_.get(), size_ + 1);
  }
  ~Arrivals() { ASAN_UNPOISON_MEMORY_REGION(buf_.get(), size_ + 1); }
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  void arrive(size_t n) {
    end_ = std::min(size_, end_ + n);
    ASAN_UNPOISON_MEMORY_REGION(buf_.get(), end_);
  }
  bool allIn() const { return end_ == size_; }
  unsigned char* at(size_t pos) { return buf_.get() + pos; }
  size_t end() const { return end_; }

 private:
  size_t size_, end_ = 0;
  std::unique_ptr<unsigned char[]> buf_;
};

void checkReady(const ssh::Decoded& d, size_t avail) {
  FUZZ_CHECK(d.Consumed <= avail);
  FUZZ_CHECK(d.PayloadOffset + d.PayloadLen + 4 <= d.Consumed);
  FUZZ_CHECK(d.Consumed <= ssh::kMaxWirePacket);
}

// Server bytes under the keys: almost always a MAC failure, but the length
// checks, the CTR first-block decryption and the waiting for more run.
void garbage(const ssh::DirectionKeys& keys, std::string_view wire, size_t step) {
  ssh::PacketCipher in;
  FUZZ_CHECK(in.setKeys(keys).ok());
  Arrivals buf(wire);
  size_t base = 0;
  for (;;) {
    ssh::Decoded d = in.open(buf.at(base), buf.end() - base);
    if (d.State == ssh::Decoded::Failed) return;
    if (d.State == ssh::Decoded::Ready) {
      checkReady(d, buf.end() - base);
      base += d.Consumed;
      continue;
    }
    FUZZ_CHECK(d.Need > buf.end() - base);
    if (buf.allIn()) return;
    buf.arrive(step);
  }
}

void roundTrip(const ssh::DirectionKeys& keys, const std::vector<std::string>& payloads, size_t step, bool tamper,
               size_t flipAt) {
  ssh::PacketCipher out, in;
  FUZZ_CHECK(out.setKeys(keys).ok());
  FUZZ_CHECK(in.setKeys(keys).ok());
  std::string wire;
  std::vector<size_t> ends;
  for (const auto& p : payloads) {
    out.seal(p, wire);
    ends.push_back(wire.size());
  }
  FUZZ_CHECK(out.seq() == payloads.size());
  if (tamper) {
    // One bit of the first packet, anywhere: length, padding, payload or tag.
    size_t bit = flipAt % (ends[0] * 8);
    wire[bit / 8] = static_cast<char>(wire[bit / 8] ^ (1 << (bit % 8)));
  }

  Arrivals buf(wire);
  buf.arrive(step);
  size_t base = 0, next = 0;
  for (;;) {
    ssh::Decoded d = in.open(buf.at(base), buf.end() - base);
    if (d.State == ssh::Decoded::Failed) {
      FUZZ_CHECK(tamper && next == 0);
      FUZZ_CHECK(!d.Error.empty());
      return;
    }
    if (d.State == ssh::Decoded::Ready) {
      FUZZ_CHECK(!tamper);
      checkReady(d, buf.end() - base);
      FUZZ_CHECK(next < payloads.size());
      FUZZ_CHECK(base + d.Consumed == ends[next]);
      const auto& want = payloads[next];
      FUZZ_CHECK(d.PayloadLen == want.size());
      FUZZ_CHECK(want.empty() || std::memcmp(buf.at(base) + d.PayloadOffset, want.data(), want.size()) == 0);
      base += d.Consumed;
      ++next;
      FUZZ_CHECK(in.seq() == next);
      continue;
    }
    FUZZ_CHECK(d.Need > buf.end() - base);
    if (buf.allIn()) break;
    buf.arrive(step);
  }
  // Untouched packets all come out; a flipped one never does.
  if (tamper) {
    FUZZ_CHECK(next == 0);
  } else {
    FUZZ_CHECK(next == payloads.size());
    FUZZ_CHECK(base == wire.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cryptoInit();
  return 0;
}

// Input: suite, mode, arrival step, then either the server's bytes or
// records of (length u16, bytes) that become our payloads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  const Suite& suite = kSuites[c.byte() % std::size(kSuites)];
  uint8_t mode = c.byte();
  size_t step = c.byte();
  step = step == 0 ? ssh::kMaxWirePacket : step;
  ssh::DirectionKeys keys = fixedKeys(suite);

  if (mode & 1) {
    garbage(keys, c.rest(), step);
    return 0;
  }
  bool tamper = mode & 2;
  bool stretch = mode & 4;  // short records are filled up to their length
  size_t flipAt = c.u16();
  std::vector<std::string> payloads;
  while (!c.empty() && payloads.size() < 16) {
    size_t len = c.u16();
    std::string p(c.take(len));
    if (stretch && p.size() < len) p.resize(len, p.empty() ? '\0' : p.back());
    payloads.push_back(std::move(p));
  }
  if (payloads.empty()) payloads.emplace_back();
  roundTrip(keys, payloads, step, tamper, flipAt);
  return 0;
}
