#include "ssh/channel.h"

#include "ssh/codec.h"
#include "ssh/messages.h"

namespace ssh {

std::string channelOpenMessage(const ChannelState& c) {
  std::string m;
  putU8(m, kMsgChannelOpen);
  putString(m, "session");
  putU32(m, c.LocalId);
  putU32(m, kInitialWindow);
  putU32(m, kMaxPacket);
  return m;
}

std::string subsystemRequest(const ChannelState& c, std::string_view name) {
  std::string m;
  putU8(m, kMsgChannelRequest);
  putU32(m, c.RemoteId);
  putString(m, "subsystem");
  putBool(m, true);
  putString(m, name);
  return m;
}

std::string eofMessage(const ChannelState& c) {
  std::string m;
  putU8(m, kMsgChannelEof);
  putU32(m, c.RemoteId);
  return m;
}

std::string dataHeader(const ChannelState& c, uint32_t len) {
  std::string m;
  putU8(m, kMsgChannelData);
  putU32(m, c.RemoteId);
  putU32(m, len);
  return m;
}

std::string takeWindowAdjust(ChannelState& c, AdjustFor use) {
  if (!c.Open || c.RemoteClosed) return "";
  uint32_t grow = c.WindowSize < kWindowTarget ? kWindowTarget - c.WindowSize : 0;
  bool due = (use == AdjustFor::WithData && c.Consumed > kAdjustAfter) ||
             (c.Consumed > 0 && c.LocalWindow < c.WindowSize / 2);
  if (grow == 0 && !due) return "";
  std::string m;
  putU8(m, kMsgChannelWindowAdjust);
  putU32(m, c.RemoteId);
  putU32(m, c.Consumed + grow);
  c.LocalWindow += c.Consumed + grow;
  c.WindowSize += grow;
  c.Consumed = 0;
  return m;
}

std::string rejectReason(uint32_t code) {
  switch (code) {
    case 1:
      return "administratively prohibited";
    case 2:
      return "connect failed";
    case 3:
      return "unknown channel type";
    case 4:
      return "resource shortage";
  }
  return "unknown reason " + std::to_string(code);
}

namespace {

ChannelEvent fail(std::string why) {
  ChannelEvent e;
  e.What = ChannelEvent::Fail;
  e.Text = std::move(why);
  return e;
}

ChannelEvent malformed(uint8_t type) { return fail("malformed message " + std::to_string(type) + " from the server"); }

}  // namespace

ChannelEvent handleConnectionMessage(ChannelState& c, std::string_view p) {
  ChannelEvent ev;
  std::string_view in = p;
  uint8_t type = 0;
  if (!getU8(in, type)) return fail("empty message");

  if (type == kMsgGlobalRequest) {
    std::string_view name;
    bool wantReply = false;
    if (!getString(in, name) || !getBool(in, wantReply)) return malformed(type);
    if (wantReply) putU8(ev.Reply, kMsgRequestFailure);
    return ev;
  }
  if (type == kMsgRequestSuccess || type == kMsgRequestFailure) return ev;  // we ask for nothing
  if (type == kMsgChannelOpen) {
    std::string_view kind;
    uint32_t sender = 0;
    if (!getString(in, kind) || !getU32(in, sender)) return malformed(type);
    putU8(ev.Reply, kMsgChannelOpenFailure);
    putU32(ev.Reply, sender);
    putU32(ev.Reply, 1);
    putString(ev.Reply, "no channels are accepted");
    putString(ev.Reply, "");
    return ev;
  }
  if (type < kMsgChannelOpenConfirmation || type > kMsgChannelFailure) {
    ev.What = ChannelEvent::Unknown;
    return ev;
  }

  uint32_t recipient = 0;
  if (!getU32(in, recipient)) return malformed(type);
  if (recipient != c.LocalId) return fail("message for unknown channel " + std::to_string(recipient));
  bool pendingOpen = !c.Open && type != kMsgChannelOpenConfirmation && type != kMsgChannelOpenFailure;
  if (pendingOpen) return fail("message " + std::to_string(type) + " before the channel is open");

  switch (type) {
    case kMsgChannelOpenConfirmation: {
      uint32_t sender, window, maxPacket;
      if (c.Open) return fail("channel confirmed twice");
      if (!getU32(in, sender) || !getU32(in, window) || !getU32(in, maxPacket)) return malformed(type);
      c.RemoteId = sender;
      c.RemoteWindow = window;
      c.RemoteMaxPacket = maxPacket;
      c.Open = true;
      ev.What = ChannelEvent::OpenConfirmed;
      return ev;
    }
    case kMsgChannelOpenFailure: {
      std::string_view text;
      if (c.Open) return fail("channel open failure for an open channel");
      if (!getU32(in, ev.Reason) || !getString(in, text)) return malformed(type);
      ev.Text = std::string(text);
      ev.What = ChannelEvent::OpenFailed;
      return ev;
    }
    case kMsgChannelWindowAdjust: {
      uint32_t add;
      if (!getU32(in, add)) return malformed(type);
      c.RemoteWindow += add;
      if (c.RemoteWindow > 0xffffffffu) c.RemoteWindow = 0xffffffffu;
      return ev;
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      uint32_t code = 0;
      std::string_view data;
      if (type == kMsgChannelExtendedData && !getU32(in, code)) return malformed(type);
      if (!getString(in, data)) return malformed(type);
      if (c.RemoteEof || c.RemoteClosed)
        return fail(std::string("the server sent channel data after its ") + (c.RemoteClosed ? "CLOSE" : "EOF"));
      if (data.size() > kMaxPacket)
        return fail("the server sent " + std::to_string(data.size()) +
                    " bytes of channel data in one message, more than the maximum packet of " +
                    std::to_string(kMaxPacket));
      if (data.size() > c.LocalWindow) return fail("the server sent more than the channel window allows");
      c.LocalWindow -= static_cast<uint32_t>(data.size());
      if (type == kMsgChannelExtendedData) {
        // The error stream is dropped, but it still used up window.
        c.Consumed += static_cast<uint32_t>(data.size());
        return ev;
      }
      ev.What = ChannelEvent::Data;
      ev.Bytes = data;
      return ev;
    }
    case kMsgChannelEof:
      c.RemoteEof = true;
      ev.What = ChannelEvent::Closed;
      return ev;
    case kMsgChannelClose:
      if (!c.RemoteClosed) {
        putU8(ev.Reply, kMsgChannelClose);
        putU32(ev.Reply, c.RemoteId);
      }
      c.RemoteClosed = true;
      ev.What = ChannelEvent::Closed;
      return ev;
    case kMsgChannelRequest: {
      std::string_view kind;
      bool wantReply = false;
      if (!getString(in, kind) || !getBool(in, wantReply)) return malformed(type);
      if (wantReply) {
        putU8(ev.Reply, kMsgChannelFailure);
        putU32(ev.Reply, c.RemoteId);
      }
      return ev;
    }
    case kMsgChannelSuccess:
      ev.What = ChannelEvent::RequestOk;
      return ev;
    case kMsgChannelFailure:
      ev.What = ChannelEvent::RequestFailed;
      return ev;
  }
  ev.What = ChannelEvent::Unknown;
  return ev;
}

}  // namespace ssh
