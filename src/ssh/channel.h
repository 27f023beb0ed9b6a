// The connection protocol (RFC 4254) for our one "session" channel: opening
// it, the subsystem request, flow control in both directions, and answers
// to whatever else the server asks. Pure functions over one ChannelState;
// the session sends what they produce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ssh {

inline constexpr uint32_t kInitialWindow = 2097152;
inline constexpr uint32_t kMaxPacket = 32768;
// The room the server gets once the channel is in use: the initial window
// plus what a full read pipeline needs beyond it (65 replies of a 32768-byte
// block with their headers are 2130765 bytes), with room to spare for what
// waits to be given back, so that the window never holds the pipeline back.
// It also bounds what a server can make us hold.
inline constexpr uint32_t kWindowTarget = kInitialWindow + 8 * kMaxPacket;
// What was consumed is given back as soon as it exceeds three maximum
// packets, so the server nearly always has the whole window to send into;
// and, whatever the amount, once the server's room has fallen below half.
// The first rule rides along with our next channel write (the read pipeline
// writes every few replies, and what waits meanwhile fits in the room to
// spare above); only the second and the growth are worth a packet alone.
inline constexpr uint32_t kAdjustAfter = 3 * kMaxPacket;

struct ChannelState {
  uint32_t LocalId = 0;
  uint32_t RemoteId = 0;
  bool Open = false;
  uint64_t RemoteWindow = 0;  // bytes we may still send
  uint32_t RemoteMaxPacket = 0;
  uint32_t LocalWindow = kInitialWindow;  // bytes the server may still send
  uint32_t WindowSize = kInitialWindow;   // granted in all: LocalWindow + unread + Consumed
  uint32_t Consumed = 0;                  // read or dropped, not yet given back
  bool RemoteEof = false;
  bool RemoteClosed = false;
};

std::string channelOpenMessage(const ChannelState& c);
std::string subsystemRequest(const ChannelState& c, std::string_view name);
std::string eofMessage(const ChannelState& c);
// The header of a CHANNEL_DATA message; the data follows it.
std::string dataHeader(const ChannelState& c, uint32_t len);
// A WINDOW_ADJUST for what was consumed (and, the first time, the growth
// to kWindowTarget), or "" while under the thresholds: Alone for one sent by
// itself, WithData for one that can go out with channel data being written.
enum class AdjustFor { Alone, WithData };
std::string takeWindowAdjust(ChannelState& c, AdjustFor use);

struct ChannelEvent {
  enum Kind {
    None,          // handled (any reply is in `Reply`)
    Data,          // channel data in `Bytes`
    OpenConfirmed,
    OpenFailed,    // Reason, Text
    RequestOk,
    RequestFailed,
    Closed,        // the server closed or ended the channel's stream
    Unknown,       // not a connection message: answer UNIMPLEMENTED
    Fail,          // protocol violation: Text
  } What = None;
  std::string_view Bytes;  // Data: the channel data
  uint32_t Reason = 0;
  std::string Text;
  std::string Reply;  // to send back to the server, if not empty
};

// Handles one message of the connection layer (types 80 to 127).
ChannelEvent handleConnectionMessage(ChannelState& c, std::string_view payload);

// The text of a channel-open failure code.
std::string rejectReason(uint32_t code);

}  // namespace ssh
