// SFTP version 3 wire numbers and limits, named as the protocol draft
// spells them.
#pragma once

#include <cstdint>
#include <string>

namespace sftp {

enum class Fxp : uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// "SSH_FXP_VERSION" and so on; "unknown" for numbers without a name.
std::string fxpName(uint8_t type);

enum StatusCode : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

inline constexpr uint32_t kAttrSize = 0x00000001;
inline constexpr uint32_t kAttrUidGid = 0x00000002;
inline constexpr uint32_t kAttrPermissions = 0x00000004;
inline constexpr uint32_t kAttrAcModTime = 0x00000008;
inline constexpr uint32_t kAttrExtended = 0x80000000;

inline constexpr uint32_t kFxfRead = 0x00000001;

inline constexpr uint32_t kVersion = 3;
// Largest packet accepted from a server (length field), and the block size
// of every READ.
inline constexpr uint32_t kMaxPacket = 262144;
inline constexpr uint32_t kBlockSize = 32768;
// The longest handle a server may give: the draft's limit. Every READ
// repeats it, so a longer one would cost on every request.
inline constexpr size_t kMaxHandle = 256;

}  // namespace sftp
