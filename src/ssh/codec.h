// SSH's own data types (RFC 4251 section 5) on top of the common
// big-endian encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace ssh {

using wire::getString;
using wire::getU32;
using wire::getU8;
using wire::loadU32;
using wire::putString;
using wire::putU32;
using wire::putU8;

inline void putBool(std::string& out, bool v) { putU8(out, v ? 1 : 0); }
inline bool getBool(std::string_view& in, bool& v) {
  uint8_t b;
  if (!getU8(in, b)) return false;
  v = b != 0;
  return true;
}

// An mpint from unsigned big-endian bytes: leading zeros dropped, a zero
// byte put in front when the top bit is set.
void putMpint(std::string& out, std::string_view unsignedBytes);
// A non-negative mpint as unsigned big-endian bytes; false for a negative
// value or a non-minimal encoding.
bool getMpint(std::string_view& in, std::string_view& unsignedBytes);

std::string joinNameList(const std::vector<std::string>& names);
std::vector<std::string> splitNameList(std::string_view list);
// The most names a name-list from the server may hold: real ones have a few
// dozen, while a 256 KiB packet of one-letter names would split into 131072
// strings, 4 MiB of records (and more while the vector grows). Checked
// before a list is split; a longer one is refused as malformed.
inline constexpr size_t kMaxListNames = 1024;
bool nameListTooLong(std::string_view list);

// "[a b c]" for error texts.
std::string bracketList(const std::vector<std::string>& names);

}  // namespace ssh
