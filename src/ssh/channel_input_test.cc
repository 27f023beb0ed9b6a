#include "ssh/channel_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ssh/codec.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

constexpr uint32_t kOurs = 3, kTheirs = 9;

// The stream the simulated server sends: four windows and more, enough for
// a buffer that keeps what was read to outgrow its bound.
constexpr uint64_t kTotal = 4 * uint64_t{kWindowTarget} + 12345;

const std::string& stream() {
  static const std::string s = [] {
    std::string out(kTotal, '\0');
    for (uint64_t i = 0; i < kTotal; ++i) out[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
    return out;
  }();
  return s;
}

// A server that sends channel data as fast as the window we grant lets it,
// and a reader that works like the session's: while its own writes wait for
// the server's (tiny) window, `Arrivals` packets come in unread; then it
// reads `Reads` times up to `ReadCap` bytes, each read giving back what was
// consumed when that is due, the packet it waits for going straight to it
// when nothing is buffered.
struct Sim {
  ChannelState C;
  ChannelInput In;
  uint64_t ServerWindow = kInitialWindow;  // as the server counts it
  uint64_t Sent = 0, Read = 0;
  size_t Packet = 0;
  size_t MaxFootprint = 0;
  std::string Mismatch;

  void giveBack() {
    std::string adj = takeWindowAdjust(C, AdjustFor::Alone);
    if (adj.empty()) return;
    std::string_view in(adj);
    uint8_t type = 0;
    uint32_t id = 0, add = 0;
    ASSERT_TRUE(getU8(in, type) && getU32(in, id) && getU32(in, add));
    ServerWindow += add;
  }

  // One packet from the server, if its window allows; the data it carried.
  std::string_view arrive(std::string& payload) {
    size_t n = static_cast<size_t>(std::min<uint64_t>({Packet, ServerWindow, kTotal - Sent}));
    if (n == 0) return {};
    payload.clear();
    putU8(payload, kMsgChannelData);
    putU32(payload, kOurs);
    putString(payload, std::string_view(stream()).substr(Sent, n));
    ServerWindow -= n;
    Sent += n;
    ChannelEvent ev = handleConnectionMessage(C, payload);
    EXPECT_EQ(ev.What, ChannelEvent::Data) << ev.Text;
    return ev.Bytes;
  }

  void check(const char* buf, size_t n) {
    if (Mismatch.empty() && std::memcmp(buf, stream().data() + Read, n) != 0)
      Mismatch = "bytes from " + std::to_string(Read) + " differ";
    Read += n;
    C.Consumed += static_cast<uint32_t>(n);
  }

  void note() { MaxFootprint = std::max(MaxFootprint, In.footprint()); }
};

TEST(ChannelInput, StaysWithinTheWindowAgainstASlowWindowServer) {
  struct Case {
    const char* Name;
    size_t Packet;    // the server's data per message
    int Arrivals;     // packets that come while a write waits
    int Reads;        // reads between two waiting writes
    size_t ReadCap;   // what each read asks for
  } cases[] = {
      {"a few reads after each wait", kMaxPacket, 16, 4, 9000},
      {"header-sized reads", kMaxPacket, 8, 3, 4},
      {"reads of a reply chunk", kMaxPacket, 64, 2, 256 * 1024},
      {"one-packet reads, every wait", kMaxPacket, 1, 1, kMaxPacket},
      {"tiny packets, long waits", 512, 512, 8, 1000},
      {"odd packets, odd reads", 1777, 40, 5, 3001},
      {"the reader never waits", kMaxPacket, 0, 8, 16384},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Sim s;
    s.C.LocalId = kOurs;
    std::string confirm;
    putU8(confirm, kMsgChannelOpenConfirmation);
    putU32(confirm, kOurs);
    putU32(confirm, kTheirs);
    putU32(confirm, 512);
    putU32(confirm, 512);
    ASSERT_EQ(handleConnectionMessage(s.C, confirm).What, ChannelEvent::OpenConfirmed);
    s.Packet = k.Packet;
    s.giveBack();  // the growth to the target
    std::string payload, buf(k.ReadCap, '\0');
    while (s.Read < kTotal && s.Mismatch.empty()) {
      for (int i = 0; i < k.Arrivals; ++i) {
        std::string_view d = s.arrive(payload);
        if (d.empty()) break;
        ASSERT_TRUE(s.In.put(d)) << "after " << s.Read << " bytes read";
        s.note();
      }
      for (int i = 0; i < k.Reads && s.Read < kTotal; ++i) {
        size_t n = s.In.take(buf.data(), buf.size());
        if (n == 0) {
          std::string_view d = s.arrive(payload);
          ASSERT_FALSE(d.empty()) << "the server has no window left with nothing unread";
          n = std::min(d.size(), buf.size());
          std::memcpy(buf.data(), d.data(), n);
          d.remove_prefix(n);
          if (!d.empty()) {
            ASSERT_TRUE(s.In.put(d));
          }
          s.note();
        }
        s.check(buf.data(), n);
        s.giveBack();
      }
      ASSERT_LE(s.In.unread(), s.C.WindowSize - s.C.LocalWindow - s.C.Consumed) << "unread beyond the window";
    }
    EXPECT_EQ(s.Mismatch, "");
    EXPECT_EQ(s.Read, kTotal);
    EXPECT_LE(s.MaxFootprint, kMaxChannelInput);
  }
}

TEST(ChannelInput, RefusesMoreThanTheWindowCanHold) {
  ChannelInput in;
  std::string packet(kMaxPacket, 'x');
  size_t kept = 0;
  while (in.put(packet)) kept += packet.size();
  EXPECT_EQ(kept, kMaxChannelInput / kMaxPacket * kMaxPacket);
  EXPECT_FALSE(in.put(std::string(kMaxChannelInput - kept + 1, 'y')));
  EXPECT_TRUE(in.put(std::string(kMaxChannelInput - kept, 'z'))) << "exactly full";
  EXPECT_FALSE(in.put("!"));
  EXPECT_EQ(in.footprint(), kMaxChannelInput);

  // What was taken makes room again, in the same memory.
  char buf[1000];
  ASSERT_EQ(in.take(buf, sizeof buf), sizeof buf);
  EXPECT_TRUE(in.put(std::string(sizeof buf, 'w')));
  EXPECT_FALSE(in.put("!"));
  EXPECT_EQ(in.footprint(), kMaxChannelInput);
  EXPECT_EQ(in.dropAll(), kMaxChannelInput);
  EXPECT_EQ(in.unread(), 0u);
  EXPECT_EQ(in.take(buf, sizeof buf), 0u);
}

TEST(ChannelInput, KeepsArrivalOrderAcrossPartialTakes) {
  ChannelInput in;
  ASSERT_TRUE(in.put("abc"));
  ASSERT_TRUE(in.put("defg"));
  char buf[8] = {};
  ASSERT_EQ(in.take(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  ASSERT_TRUE(in.put("hi"));
  ASSERT_EQ(in.take(buf, sizeof buf), 7u);
  EXPECT_EQ(std::string(buf, 7), "cdefghi");
  EXPECT_EQ(in.take(buf, sizeof buf), 0u);
  ASSERT_TRUE(in.put(""));
  EXPECT_EQ(in.unread(), 0u);
}

}  // namespace
}  // namespace ssh
