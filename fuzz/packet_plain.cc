// The packet decoder before the first NEWKEYS: the input is what a server
// sent, as the receive buffer holds it.
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "ssh/packet.h"

namespace {

struct Seen {
  size_t Start, PayloadLen, Consumed;
  bool operator==(const Seen&) const = default;
};

void checkReady(const ssh::Decoded& d, size_t avail) {
  FUZZ_CHECK(d.Consumed <= avail);
  FUZZ_CHECK(d.PayloadOffset == 5);
  // At least four bytes of padding follow the payload.
  FUZZ_CHECK(d.PayloadOffset + d.PayloadLen + 4 <= d.Consumed);
  FUZZ_CHECK(d.Consumed % 8 == 0);
  FUZZ_CHECK(d.Consumed <= 4 + ssh::kMaxPacketLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the input's size, so a read past the end is caught.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
  if (size) std::memcpy(buf.get(), data, size);

  // All that has arrived at once.
  ssh::PacketCipher whole;
  std::vector<Seen> a;
  size_t base = 0;
  ssh::Decoded d;
  for (;;) {
    d = whole.open(buf.get() + base, size - base);
    if (d.State != ssh::Decoded::Ready) break;
    checkReady(d, size - base);
    a.push_back({base, d.PayloadLen, d.Consumed});
    base += d.Consumed;
    FUZZ_CHECK(whole.seq() == a.size());
  }
  if (d.State == ssh::Decoded::NeedMore) FUZZ_CHECK(d.Need > size - base);
  if (d.State == ssh::Decoded::Failed) FUZZ_CHECK(!d.Error.empty());
  const auto endA = d.State;
  // Without keys nothing is decrypted: the buffer is as it came.
  FUZZ_CHECK(size == 0 || std::memcmp(buf.get(), data, size) == 0);

  // The same bytes arriving one at a time must decode the same way.
  ssh::PacketCipher trickle;
  std::vector<Seen> b;
  base = 0;
  size_t avail = 0;
  for (;;) {
    d = trickle.open(buf.get() + base, avail);
    if (d.State == ssh::Decoded::Ready) {
      checkReady(d, avail);
      FUZZ_CHECK(d.Consumed == avail);  // ready as soon as the last byte is in
      b.push_back({base, d.PayloadLen, d.Consumed});
      base += d.Consumed;
      avail = 0;
      continue;
    }
    if (d.State == ssh::Decoded::Failed) break;
    FUZZ_CHECK(d.Need > avail);
    if (base + avail == size) break;
    ++avail;
  }
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(d.State == endA);
  return 0;
}
