#include "ssh/channel.h"

#include <gtest/gtest.h>

#include "ssh/codec.h"
#include "ssh/messages.h"

namespace ssh {
namespace {

constexpr uint32_t kOurs = 7, kTheirs = 42;

std::string msg(uint8_t type, uint32_t recipient) {
  std::string m;
  putU8(m, type);
  putU32(m, recipient);
  return m;
}

std::string data(uint32_t recipient, std::string_view bytes) {
  std::string m = msg(kMsgChannelData, recipient);
  putString(m, bytes);
  return m;
}

std::string extData(uint32_t recipient, std::string_view bytes) {
  std::string m = msg(kMsgChannelExtendedData, recipient);
  putU32(m, 1);  // stderr
  putString(m, bytes);
  return m;
}

std::string windowAdjust(uint32_t recipient, uint32_t add) {
  std::string m = msg(kMsgChannelWindowAdjust, recipient);
  putU32(m, add);
  return m;
}

std::string confirmation(uint32_t window = 1000, uint32_t maxPacket = 16384) {
  std::string m = msg(kMsgChannelOpenConfirmation, kOurs);
  putU32(m, kTheirs);
  putU32(m, window);
  putU32(m, maxPacket);
  return m;
}

class Channel : public testing::Test {
 protected:
  void SetUp() override {
    c_.LocalId = kOurs;
    ChannelEvent e = handleConnectionMessage(c_, confirmation());
    ASSERT_EQ(e.What, ChannelEvent::OpenConfirmed) << e.Text;
  }
  ChannelEvent handle(const std::string& m) { return handleConnectionMessage(c_, m); }
  ChannelState c_;
};

TEST(ChannelOpen, MessagesAndConfirmation) {
  ChannelState c;
  c.LocalId = kOurs;
  std::string open;
  putU8(open, kMsgChannelOpen);
  putString(open, "session");
  putU32(open, kOurs);
  putU32(open, 2097152);
  putU32(open, 32768);
  EXPECT_EQ(channelOpenMessage(c), open);

  EXPECT_EQ(handleConnectionMessage(c, data(kOurs, "early")).What, ChannelEvent::Fail);
  EXPECT_EQ(handleConnectionMessage(c, windowAdjust(kOurs, 5)).What, ChannelEvent::Fail);
  EXPECT_EQ(handleConnectionMessage(c, confirmation().replace(1, 4, std::string("\0\0\0\x08", 4))).What,
            ChannelEvent::Fail);
  ChannelEvent e = handleConnectionMessage(c, confirmation(123456, 32000));
  ASSERT_EQ(e.What, ChannelEvent::OpenConfirmed);
  EXPECT_TRUE(c.Open);
  EXPECT_EQ(c.RemoteId, kTheirs);
  EXPECT_EQ(c.RemoteWindow, 123456u);
  EXPECT_EQ(c.RemoteMaxPacket, 32000u);
  EXPECT_EQ(c.LocalWindow, kInitialWindow);
  EXPECT_EQ(handleConnectionMessage(c, confirmation()).What, ChannelEvent::Fail) << "confirmed twice";

  std::string sub = msg(kMsgChannelRequest, kTheirs);
  putString(sub, "subsystem");
  putBool(sub, true);
  putString(sub, "sftp");
  EXPECT_EQ(subsystemRequest(c, "sftp"), sub);
  EXPECT_EQ(eofMessage(c), msg(kMsgChannelEof, kTheirs));
  std::string dh = msg(kMsgChannelData, kTheirs);
  putU32(dh, 300);
  EXPECT_EQ(dataHeader(c, 300), dh);
}

TEST(ChannelOpen, Failure) {
  ChannelState c;
  c.LocalId = kOurs;
  std::string m = msg(kMsgChannelOpenFailure, kOurs);
  putU32(m, 4);
  putString(m, "too many sessions");
  putString(m, "en");
  ChannelEvent e = handleConnectionMessage(c, m);
  ASSERT_EQ(e.What, ChannelEvent::OpenFailed);
  EXPECT_EQ(e.Reason, 4u);
  EXPECT_EQ(e.Text, "too many sessions");
  EXPECT_FALSE(c.Open);

  EXPECT_EQ(rejectReason(1), "administratively prohibited");
  EXPECT_EQ(rejectReason(2), "connect failed");
  EXPECT_EQ(rejectReason(3), "unknown channel type");
  EXPECT_EQ(rejectReason(4), "resource shortage");
  EXPECT_EQ(rejectReason(0), "unknown reason 0");
  EXPECT_EQ(rejectReason(77), "unknown reason 77");
}

TEST_F(Channel, WindowBoundsWhatTheServerSends) {
  const std::string chunk(30000, 'd');
  uint32_t sent = 0;
  // Data and extended data alike use up the window, to its last byte.
  for (int i = 0; sent + chunk.size() <= kInitialWindow; ++i) {
    ChannelEvent e = handle(i % 5 == 4 ? extData(kOurs, chunk) : data(kOurs, chunk));
    ASSERT_NE(e.What, ChannelEvent::Fail) << e.Text << " after " << sent;
    sent += static_cast<uint32_t>(chunk.size());
  }
  std::string rest(kInitialWindow - sent, 'r');
  ASSERT_FALSE(rest.empty());
  ASSERT_EQ(handle(data(kOurs, rest)).What, ChannelEvent::Data);
  EXPECT_EQ(c_.LocalWindow, 0u);
  EXPECT_EQ(handle(data(kOurs, "x")).What, ChannelEvent::Fail);
  EXPECT_EQ(handle(extData(kOurs, "x")).What, ChannelEvent::Fail);
  EXPECT_EQ(handle(data(kOurs, "")).What, ChannelEvent::Data) << "nothing is within any window";
}

TEST_F(Channel, DataLargerThanOurMaximumPacketFails) {
  struct Case {
    size_t Len;
    bool Extended;
    bool Ok;
  } cases[] = {{kMaxPacket, false, true}, {kMaxPacket, true, true}, {kMaxPacket + 1, false, false},
               {kMaxPacket + 1, true, false}, {200000, false, false}};
  for (const auto& c : cases) {
    ChannelState st = c_;
    std::string bytes(c.Len, 'd');
    ChannelEvent e = handleConnectionMessage(st, c.Extended ? extData(kOurs, bytes) : data(kOurs, bytes));
    SCOPED_TRACE(std::to_string(c.Len) + (c.Extended ? " extended" : ""));
    if (c.Ok) {
      EXPECT_NE(e.What, ChannelEvent::Fail) << e.Text;
    } else {
      EXPECT_EQ(e.What, ChannelEvent::Fail);
      EXPECT_EQ(e.Text, "the server sent " + std::to_string(c.Len) +
                            " bytes of channel data in one message, more than the maximum packet of 32768");
      EXPECT_EQ(st.LocalWindow, kInitialWindow) << "refused before it used up window";
    }
  }
}

TEST_F(Channel, DataAfterEofOrCloseFails) {
  struct Case {
    uint8_t End;
    const char* Text;
  } cases[] = {{kMsgChannelEof, "the server sent channel data after its EOF"},
               {kMsgChannelClose, "the server sent channel data after its CLOSE"}};
  for (const auto& c : cases) {
    for (bool extended : {false, true}) {
      ChannelState st = c_;
      ASSERT_EQ(handleConnectionMessage(st, msg(c.End, kOurs)).What, ChannelEvent::Closed);
      ChannelEvent e = handleConnectionMessage(st, extended ? extData(kOurs, "late") : data(kOurs, "late"));
      EXPECT_EQ(e.What, ChannelEvent::Fail) << c.Text << (extended ? " (extended)" : "");
      EXPECT_EQ(e.Text, c.Text);
      // What else may come after the server's EOF is still taken.
      EXPECT_NE(handleConnectionMessage(st, windowAdjust(kOurs, 5)).What, ChannelEvent::Fail);
    }
  }
}

TEST_F(Channel, DataIsHandedOutAndExtendedDataDropped) {
  std::string m = data(kOurs, "hello");
  ChannelEvent e = handle(m);
  ASSERT_EQ(e.What, ChannelEvent::Data);
  EXPECT_EQ(e.Bytes, "hello");
  EXPECT_EQ(e.Bytes.data(), m.data() + 9) << "not a view into the message";
  EXPECT_EQ(c_.Consumed, 0u) << "the reader counts what it consumed";

  e = handle(extData(kOurs, "error text"));
  EXPECT_EQ(e.What, ChannelEvent::None);
  EXPECT_TRUE(e.Bytes.empty());
  EXPECT_EQ(c_.Consumed, 10u);
  EXPECT_EQ(c_.LocalWindow, kInitialWindow - 15);
}

TEST_F(Channel, WindowGrowsOnceToItsTarget) {
  EXPECT_EQ(c_.WindowSize, kInitialWindow) << "the window the open offered";
  ASSERT_GT(kWindowTarget, kInitialWindow);
  // A full read pipeline: 65 replies of one block, each with its 13-byte header.
  EXPECT_GE(kWindowTarget, 65 * (kMaxPacket + 13) + kAdjustAfter + kMaxPacket);
  EXPECT_EQ(takeWindowAdjust(c_, AdjustFor::Alone), windowAdjust(kTheirs, kWindowTarget - kInitialWindow)) << "before any data";
  EXPECT_EQ(c_.LocalWindow, kWindowTarget);
  EXPECT_EQ(takeWindowAdjust(c_, AdjustFor::Alone), "");

  // Growth and what was consumed go out in one adjust.
  ChannelState c;
  c.LocalId = kOurs;
  ASSERT_EQ(handleConnectionMessage(c, confirmation()).What, ChannelEvent::OpenConfirmed);
  ASSERT_EQ(handleConnectionMessage(c, data(kOurs, std::string(1000, 'd'))).What, ChannelEvent::Data);
  c.Consumed = 600;
  EXPECT_EQ(takeWindowAdjust(c, AdjustFor::Alone), windowAdjust(kTheirs, kWindowTarget - kInitialWindow + 600));
  EXPECT_EQ(c.LocalWindow, kWindowTarget - 400);
  EXPECT_EQ(c.WindowSize, kWindowTarget);

  // None for a channel not yet open or already closed by the server.
  ChannelState pending;
  EXPECT_EQ(takeWindowAdjust(pending, AdjustFor::WithData), "");
  ASSERT_EQ(handleConnectionMessage(c, msg(kMsgChannelClose, kOurs)).What, ChannelEvent::Closed);
  c.Consumed = 400;
  EXPECT_EQ(takeWindowAdjust(c, AdjustFor::Alone), "");
}

TEST_F(Channel, WindowAdjustRule) {
  ASSERT_FALSE(takeWindowAdjust(c_, AdjustFor::Alone).empty());  // the growth
  constexpr uint32_t kHalf = kWindowTarget / 2;
  static_assert(kWindowTarget % 2 == 0);
  struct Case {
    uint32_t Consumed;
    uint32_t Unread;  // received, still buffered by the reader
    bool Alone;       // worth a packet of its own
    bool WithData;    // worth adding to a data write
  } cases[] = {
      {0, 0, false, false},
      {0, kWindowTarget, false, false},  // nothing to give back, however full
      {1, 0, false, false},
      {3 * kMaxPacket, 0, false, false},
      {3 * kMaxPacket + 1, 0, false, true},  // more than three packets: with the next write
      {kHalf, 0, false, true},
      {kWindowTarget, 0, true, true},
      {1, kHalf, true, true},  // the room left is below half: every byte goes back
      {1, kHalf - 1, false, false},
      {3 * kMaxPacket, kHalf - 3 * kMaxPacket, false, false},
      {3 * kMaxPacket, kHalf - 3 * kMaxPacket + 1, true, true},
  };
  for (const Case& k : cases) {
    for (AdjustFor use : {AdjustFor::Alone, AdjustFor::WithData}) {
      bool want = use == AdjustFor::Alone ? k.Alone : k.WithData;
      SCOPED_TRACE(testing::Message() << "consumed " << k.Consumed << ", unread " << k.Unread
                                      << (use == AdjustFor::Alone ? ", alone" : ", with data"));
      c_.Consumed = k.Consumed;
      c_.LocalWindow = kWindowTarget - k.Consumed - k.Unread;
      std::string adj = takeWindowAdjust(c_, use);
      if (want) {
        EXPECT_EQ(adj, windowAdjust(kTheirs, k.Consumed));
        EXPECT_EQ(c_.Consumed, 0u);
        EXPECT_EQ(c_.LocalWindow, kWindowTarget - k.Unread);
      } else {
        EXPECT_EQ(adj, "");
        EXPECT_EQ(c_.Consumed, k.Consumed);
        EXPECT_EQ(c_.LocalWindow, kWindowTarget - k.Consumed - k.Unread);
      }
      EXPECT_EQ(c_.WindowSize, kWindowTarget);
    }
  }

  // Dropped error output alone earns an adjust too.
  c_.Consumed = 0;
  c_.LocalWindow = kWindowTarget;
  // Four maximum packets: past the threshold, each within the packet limit.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(handle(extData(kOurs, std::string(kMaxPacket, 'e'))).What, ChannelEvent::None);
  EXPECT_EQ(takeWindowAdjust(c_, AdjustFor::Alone), "");
  EXPECT_EQ(takeWindowAdjust(c_, AdjustFor::WithData), windowAdjust(kTheirs, 4 * kMaxPacket));
  EXPECT_EQ(c_.LocalWindow, kWindowTarget);
}

TEST_F(Channel, WindowStaysOpenForAReaderThatKeepsUp) {
  // The server sends maximum packets as long as its room allows; the reader
  // consumes each as it comes and sends what is due alone, and writes its
  // next requests after every second packet, with what is due then. Once
  // grown, the server never finds less than the target minus the adjust
  // threshold and two packets, and the window never grows past the target.
  ASSERT_FALSE(takeWindowAdjust(c_, AdjustFor::Alone).empty());
  const std::string packet(kMaxPacket, 'd');
  uint64_t sent = 0;
  int packets = 0, adjusts = 0;
  while (sent < 64 * uint64_t{kWindowTarget}) {
    ASSERT_GE(c_.LocalWindow, kWindowTarget - kAdjustAfter - 2 * kMaxPacket) << "after " << sent;
    ChannelEvent e = handle(data(kOurs, packet));
    ASSERT_EQ(e.What, ChannelEvent::Data) << e.Text;
    sent += packet.size();
    c_.Consumed += static_cast<uint32_t>(e.Bytes.size());
    std::string adj = takeWindowAdjust(c_, AdjustFor::Alone);
    if (adj.empty() && ++packets % 2 == 0) adj = takeWindowAdjust(c_, AdjustFor::WithData);
    ASSERT_LE(c_.LocalWindow + c_.Consumed, kWindowTarget);
    if (!adj.empty()) {
      EXPECT_EQ(c_.LocalWindow, kWindowTarget);
      ++adjusts;
    }
  }
  // One adjust per four packets: none of them alone.
  EXPECT_EQ(adjusts, packets / 4);
}

TEST_F(Channel, ServerWindowAdjustCaps) {
  EXPECT_EQ(handle(windowAdjust(kOurs, 5000)).What, ChannelEvent::None);
  EXPECT_EQ(c_.RemoteWindow, 6000u);
  EXPECT_EQ(handle(windowAdjust(kOurs, 0xffffffffu)).What, ChannelEvent::None);
  EXPECT_EQ(c_.RemoteWindow, 0xffffffffu);
  EXPECT_EQ(handle(windowAdjust(kOurs, 0xffffffffu)).What, ChannelEvent::None);
  EXPECT_EQ(c_.RemoteWindow, 0xffffffffu);
}

TEST_F(Channel, RequestsAndOpensGetFailureReplies) {
  std::string global;
  putU8(global, kMsgGlobalRequest);
  putString(global, "keepalive@openssh.com");
  putBool(global, true);
  ChannelEvent e = handle(global);
  EXPECT_EQ(e.What, ChannelEvent::None);
  EXPECT_EQ(e.Reply, std::string(1, static_cast<char>(kMsgRequestFailure)));
  global[global.size() - 1] = 0;
  EXPECT_EQ(handle(global).Reply, "");

  std::string req = msg(kMsgChannelRequest, kOurs);
  putString(req, "keepalive@openssh.com");
  putBool(req, true);
  e = handle(req);
  EXPECT_EQ(e.What, ChannelEvent::None);
  EXPECT_EQ(e.Reply, msg(kMsgChannelFailure, kTheirs));
  std::string status = msg(kMsgChannelRequest, kOurs);
  putString(status, "exit-status");
  putBool(status, false);
  putU32(status, 0);
  EXPECT_EQ(handle(status).Reply, "");

  std::string open;
  putU8(open, kMsgChannelOpen);
  putString(open, "forwarded-tcpip");
  putU32(open, 99);
  putU32(open, 65536);
  putU32(open, 32768);
  e = handle(open);
  EXPECT_EQ(e.What, ChannelEvent::None);
  std::string_view r = e.Reply, text, lang;
  uint8_t type = 0;
  uint32_t recipient = 0, reason = 0;
  ASSERT_TRUE(getU8(r, type) && getU32(r, recipient) && getU32(r, reason) && getString(r, text) && getString(r, lang));
  EXPECT_EQ(type, kMsgChannelOpenFailure);
  EXPECT_EQ(recipient, 99u);
  EXPECT_EQ(reason, 1u);
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(c_.Open);
  EXPECT_EQ(c_.RemoteId, kTheirs);
}

TEST_F(Channel, OtherMessages) {
  EXPECT_EQ(handle(msg(kMsgChannelSuccess, kOurs)).What, ChannelEvent::RequestOk);
  EXPECT_EQ(handle(msg(kMsgChannelFailure, kOurs)).What, ChannelEvent::RequestFailed);
  EXPECT_EQ(handle(std::string(1, static_cast<char>(kMsgRequestSuccess))).What, ChannelEvent::None);
  EXPECT_EQ(handle(std::string(1, '\x65')).What, ChannelEvent::Unknown);  // 101
  EXPECT_EQ(handle(std::string(1, '\x7f')).What, ChannelEvent::Unknown);
  EXPECT_EQ(handle("").What, ChannelEvent::Fail);

  ChannelEvent e = handle(msg(kMsgChannelEof, kOurs));
  EXPECT_EQ(e.What, ChannelEvent::Closed);
  EXPECT_TRUE(c_.RemoteEof);
  EXPECT_EQ(e.Reply, "");
  e = handle(msg(kMsgChannelClose, kOurs));
  EXPECT_EQ(e.What, ChannelEvent::Closed);
  EXPECT_EQ(e.Reply, msg(kMsgChannelClose, kTheirs));
  e = handle(msg(kMsgChannelClose, kOurs));
  EXPECT_EQ(e.Reply, "") << "closed twice";
}

TEST_F(Channel, OtherChannelAndMalformed) {
  std::string req = msg(kMsgChannelRequest, kOurs);
  putString(req, "x");
  putBool(req, true);
  std::string open;
  putU8(open, kMsgChannelOpen);
  putString(open, "x11");
  putU32(open, 3);
  std::string global;
  putU8(global, kMsgGlobalRequest);
  putString(global, "g");
  putBool(global, true);
  const std::string valid[] = {data(kOurs, "abc"), extData(kOurs, "abc"), windowAdjust(kOurs, 9),
                               msg(kMsgChannelEof, kOurs), msg(kMsgChannelClose, kOurs), req, open, global};
  for (const auto& m : valid) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(m[0])));
    for (size_t n = 1; n < m.size(); ++n) {
      ChannelState c = c_;
      EXPECT_EQ(handleConnectionMessage(c, m.substr(0, n)).What, ChannelEvent::Fail) << "cut at " << n;
    }
    if (m[0] == static_cast<char>(kMsgChannelOpen) || m[0] == static_cast<char>(kMsgGlobalRequest)) continue;
    std::string other = m;
    other[4] = static_cast<char>(kOurs + 1);
    ChannelState c = c_;
    ChannelEvent e = handleConnectionMessage(c, other);
    EXPECT_EQ(e.What, ChannelEvent::Fail);
    EXPECT_EQ(e.Reply, "");
    EXPECT_NE(e.Text.find(std::to_string(kOurs + 1)), std::string::npos) << e.Text;
  }
  // A string length past the end is no data.
  std::string longer = data(kOurs, "abc");
  longer[8] = 4;
  EXPECT_EQ(handle(longer).What, ChannelEvent::Fail);
  EXPECT_EQ(c_.LocalWindow, kInitialWindow);
}

}  // namespace
}  // namespace ssh
