// Login replies and the connection layer: a run of server messages split
// from the input, each read as a user-auth reply, then applied to our one
// channel with the reader taking the data at its own pace. The window
// bookkeeping is checked after every step.
#include <algorithm>
#include <string>

#include "check.h"
#include "ssh/auth.h"
#include "ssh/channel.h"
#include "ssh/codec.h"
#include "ssh/messages.h"

namespace {

void checkAuth(std::string_view payload) {
  ssh::AuthReply r = ssh::parseAuthReply(payload);
  if (payload.empty()) {
    FUZZ_CHECK(r.What == ssh::AuthReply::Malformed);
    return;
  }
  if (r.What != ssh::AuthReply::Failure) FUZZ_CHECK(r.Methods.empty() && !r.Partial);
  switch (static_cast<uint8_t>(payload[0])) {
    case ssh::kMsgUserauthSuccess: FUZZ_CHECK(r.What == ssh::AuthReply::Success); break;
    case ssh::kMsgServiceAccept: FUZZ_CHECK(r.What == ssh::AuthReply::ServiceAccept); break;
    case ssh::kMsgUserauthBanner: FUZZ_CHECK(r.What == ssh::AuthReply::Banner); break;
    case ssh::kMsgUserauthPasswdChangereq: FUZZ_CHECK(r.What == ssh::AuthReply::ChangeRequest); break;
    case ssh::kMsgUserauthFailure: {
      std::string_view in = payload.substr(1), methods;
      // Framed, and of at most kMaxListNames names, counted here by commas.
      bool framed = ssh::getString(in, methods) && !in.empty() &&
                    (methods.empty() || size_t(std::count(methods.begin(), methods.end(), ',')) < ssh::kMaxListNames);
      FUZZ_CHECK(r.What == (framed ? ssh::AuthReply::Failure : ssh::AuthReply::Malformed));
      if (framed) {
        FUZZ_CHECK(r.Partial == (in[0] != 0));
        // The list splits at commas and nowhere else.
        size_t chars = 0;
        for (const auto& m : r.Methods) {
          FUZZ_CHECK(m.find(',') == std::string::npos);
          chars += m.size();
        }
        FUZZ_CHECK(chars <= methods.size() && methods.size() - chars <= r.Methods.size());
      }
      break;
    }
    default: FUZZ_CHECK(r.What == ssh::AuthReply::Other); break;
  }
}

struct Book {
  uint64_t Received = 0;  // channel bytes the server sent, both streams
  uint64_t Adjusted = 0;  // what our WINDOW_ADJUSTs gave back
  uint64_t Unread = 0;    // data not yet taken by the reader
};

void checkBook(const ssh::ChannelState& c, const Book& b) {
  FUZZ_CHECK(c.WindowSize == ssh::kInitialWindow || c.WindowSize == ssh::kWindowTarget);
  FUZZ_CHECK(b.Adjusted <= b.Received + (c.WindowSize - ssh::kInitialWindow));
  FUZZ_CHECK(uint64_t{c.LocalWindow} + b.Received == ssh::kInitialWindow + b.Adjusted);
  FUZZ_CHECK(uint64_t{c.LocalWindow} + c.Consumed + b.Unread == c.WindowSize);
  FUZZ_CHECK(c.LocalWindow <= c.WindowSize);
  FUZZ_CHECK(c.RemoteWindow <= 0xffffffffu);
}

// The WINDOW_ADJUST message, if one is due, as the session sends it: alone,
// or with channel data being written.
void windowAdjust(ssh::ChannelState& c, Book& b, ssh::AdjustFor use) {
  uint32_t before = c.Consumed, room = c.LocalWindow, size = c.WindowSize;
  std::string m = ssh::takeWindowAdjust(c, use);
  // Not per packet: once the window has grown, only with the room below
  // half, or after three packets when data goes out anyway.
  bool due = size < ssh::kWindowTarget || (use == ssh::AdjustFor::WithData && before > ssh::kAdjustAfter) ||
             (before > 0 && room < size / 2);
  if (m.empty()) {
    FUZZ_CHECK(c.Consumed == before && c.WindowSize == size);
    FUZZ_CHECK(!due || !c.Open || c.RemoteClosed);
    return;
  }
  FUZZ_CHECK(due && c.Open && !c.RemoteClosed);
  std::string_view in = m;
  uint8_t type = 0;
  uint32_t to = 0, add = 0;
  FUZZ_CHECK(ssh::getU8(in, type) && type == ssh::kMsgChannelWindowAdjust);
  FUZZ_CHECK(ssh::getU32(in, to) && to == c.RemoteId);
  FUZZ_CHECK(ssh::getU32(in, add) && add == before + (ssh::kWindowTarget - size) && in.empty());
  FUZZ_CHECK(c.Consumed == 0 && c.WindowSize == ssh::kWindowTarget);
  b.Adjusted += add;
}

}  // namespace

// Input: records of (flags u8, length u16, message). The flags' low seven
// bits are the reader's share of what is waiting, in 127ths; the top bit
// fills a short message up to its length with zeros, so that a few bytes
// can stand for a full-sized data message. The length's lowest bit says
// whether the adjust that follows may go out with channel data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor cur(data, size);
  ssh::ChannelState c;
  c.LocalId = 0;
  Book book;
  bool closeReplied = false;
  while (!cur.empty()) {
    uint8_t flags = cur.byte();
    unsigned share = flags & 0x7f;
    size_t len = cur.u16();
    std::string stretched;
    std::string_view msg = cur.take(len);
    if ((flags & 0x80) && msg.size() < len) {
      stretched.assign(msg);
      stretched.resize(len, '\0');
      msg = stretched;
    }
    checkAuth(msg);

    ssh::ChannelState before = c;
    ssh::ChannelEvent ev = ssh::handleConnectionMessage(c, msg);
    uint8_t type = msg.empty() ? 0 : static_cast<uint8_t>(msg[0]);
    if (ev.What == ssh::ChannelEvent::Fail) {
      FUZZ_CHECK(!ev.Text.empty() && ev.Reply.empty());
      // The session ends here; the window must not have moved.
      FUZZ_CHECK(c.LocalWindow == before.LocalWindow && c.Consumed == before.Consumed);
      break;
    }
    bool handled = type == ssh::kMsgGlobalRequest || type == ssh::kMsgRequestSuccess ||
                   type == ssh::kMsgRequestFailure || (type >= ssh::kMsgChannelOpen && type <= ssh::kMsgChannelFailure);
    FUZZ_CHECK((ev.What == ssh::ChannelEvent::Unknown) == !handled);
    if (!c.Open) FUZZ_CHECK(ev.What != ssh::ChannelEvent::Data);
    if (before.Open) FUZZ_CHECK(c.RemoteId == before.RemoteId && c.RemoteMaxPacket == before.RemoteMaxPacket);

    uint32_t used = before.LocalWindow - c.LocalWindow;
    FUZZ_CHECK(c.LocalWindow <= before.LocalWindow);
    if (used > 0) FUZZ_CHECK(type == ssh::kMsgChannelData || type == ssh::kMsgChannelExtendedData);
    book.Received += used;
    if (ev.What == ssh::ChannelEvent::Data) {
      FUZZ_CHECK(type == ssh::kMsgChannelData && ev.Bytes.size() == used);
      FUZZ_CHECK(ev.Bytes.data() >= msg.data() && ev.Bytes.data() + ev.Bytes.size() <= msg.data() + msg.size());
      FUZZ_CHECK(c.Consumed == before.Consumed);
      book.Unread += used;
    } else if (type == ssh::kMsgChannelExtendedData) {
      // Dropped at once, so counted as taken.
      FUZZ_CHECK(c.Consumed == before.Consumed + used);
    } else {
      FUZZ_CHECK(used == 0 && c.Consumed == before.Consumed);
    }
    if (type == ssh::kMsgChannelWindowAdjust && before.Open) {
      std::string_view in = msg.substr(5);
      uint32_t add = 0;
      FUZZ_CHECK(ssh::getU32(in, add));
      FUZZ_CHECK(c.RemoteWindow == std::min<uint64_t>(before.RemoteWindow + add, 0xffffffffu));
    } else if (type != ssh::kMsgChannelOpenConfirmation) {
      FUZZ_CHECK(c.RemoteWindow == before.RemoteWindow);
    }
    if (!ev.Reply.empty()) {
      auto r = static_cast<uint8_t>(ev.Reply[0]);
      FUZZ_CHECK(r == ssh::kMsgRequestFailure || r == ssh::kMsgChannelOpenFailure || r == ssh::kMsgChannelFailure ||
                 r == ssh::kMsgChannelClose);
      if (r == ssh::kMsgChannelFailure || r == ssh::kMsgChannelClose)
        FUZZ_CHECK(ev.Reply.size() == 5 && wire::loadU32(ev.Reply.data() + 1) == c.RemoteId);
      if (r == ssh::kMsgChannelClose) {
        // Our CLOSE goes out once, however often the server sends its own.
        FUZZ_CHECK(!closeReplied);
        closeReplied = true;
      }
    }
    if (closeReplied) FUZZ_CHECK(c.RemoteClosed);

    // The reader takes its share of what is waiting, then an adjust may go.
    uint64_t take = book.Unread * share / 127;
    book.Unread -= take;
    c.Consumed += static_cast<uint32_t>(take);
    windowAdjust(c, book, (len & 1) ? ssh::AdjustFor::WithData : ssh::AdjustFor::Alone);
    checkBook(c, book);
  }
  return 0;
}
