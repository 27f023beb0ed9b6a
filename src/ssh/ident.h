// The identification exchange (RFC 4253 section 4.2): our line, and the
// scan for the server's line among whatever it sends before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ssh {

inline constexpr char kClientIdent[] = "SSH-2.0-pelmo_1.0";

// Bounds on what a server may send before its identification line.
inline constexpr size_t kMaxIdentLine = 255;       // with CR LF
inline constexpr size_t kMaxPreambleLines = 1024;
inline constexpr size_t kMaxPreambleBytes = 64 * 1024;

struct IdentScan {
  enum Outcome { NeedMore, Found, Failed } State = NeedMore;
  std::string Line;     // the server's line without CR LF (Found)
  size_t Consumed = 0;  // bytes up to and including its LF (Found)
  std::string Error;    // (Failed)
};

// Looks for the identification line in everything received so far.
IdentScan scanServerIdent(std::string_view received);

}  // namespace ssh
