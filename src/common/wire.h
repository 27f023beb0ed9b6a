// Big-endian encoding shared by the SSH and SFTP packet formats: put*
// appends, get* consumes and advances only on success.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

inline void putU8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
inline void putU32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline void putU64(std::string& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}
inline void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

inline uint32_t loadU32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

inline bool getU8(std::string_view& in, uint8_t& v) {
  if (in.empty()) return false;
  v = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  return true;
}
inline bool getU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = loadU32(in.data());
  in.remove_prefix(4);
  return true;
}
inline bool getU64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = uint64_t(loadU32(in.data())) << 32 | loadU32(in.data() + 4);
  in.remove_prefix(8);
  return true;
}
inline bool getString(std::string_view& in, std::string_view& s) {
  std::string_view save = in;
  uint32_t len;
  if (!getU32(in, len) || in.size() < len) {
    in = save;
    return false;
  }
  s = in.substr(0, len);
  in.remove_prefix(len);
  return true;
}

}  // namespace wire
