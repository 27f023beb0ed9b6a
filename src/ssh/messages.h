// SSH message numbers (RFC 4250 section 4.1) and the strict key exchange
// markers.
#pragma once

#include <cstdint>

namespace ssh {

// The one-byte base type fits the wire, where the message number is the first byte of a packet's
// payload.
enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,  // also KEXDH_INIT
  kMsgKexEcdhReply = 31, // also KEXDH_REPLY
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  // Numbers from 60 to 79 depend on the authentication method in use, so 60 has this meaning only
  // during password authentication.
  kMsgUserauthPasswdChangereq = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Key-exchange messages: 20 to 49 (RFC 4251 section 7).
inline bool isKexMessage(uint8_t t) { return t >= 20 && t <= 49; }

// These travel in the key exchange algorithm lists as signals, not as algorithms to pick; strict
// mode needs both sides to send theirs.
inline constexpr char kStrictClient[] = "kex-strict-c-v00@openssh.com";
inline constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";

}  // namespace ssh
