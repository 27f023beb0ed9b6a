#include "ssh/codec.h"

namespace ssh {

void putMpint(std::string& out, std::string_view b) {
  while (!b.empty() && b.front() == 0) b.remove_prefix(1);
  bool pad = !b.empty() && (static_cast<unsigned char>(b.front()) & 0x80);
  putU32(out, static_cast<uint32_t>(b.size() + (pad ? 1 : 0)));
  if (pad) out += '\0';
  out.append(b);
}

bool getMpint(std::string_view& in, std::string_view& b) {
  std::string_view save = in, s;
  if (!getString(in, s)) return false;
  if (!s.empty()) {
    auto first = static_cast<unsigned char>(s[0]);
    bool bad = (first & 0x80) || (first == 0 && (s.size() == 1 || !(static_cast<unsigned char>(s[1]) & 0x80)));
    if (bad) {
      in = save;
      return false;
    }
    if (first == 0) s.remove_prefix(1);
  }
  b = s;
  return true;
}

std::string joinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

bool nameListTooLong(std::string_view list) {
  size_t names = list.empty() ? 0 : 1;
  for (char c : list)
    if (c == ',' && ++names > kMaxListNames) return true;
  return names > kMaxListNames;
}

std::vector<std::string> splitNameList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t c = list.find(',');
    out.emplace_back(list.substr(0, c));
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return out;
}

std::string bracketList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace ssh
