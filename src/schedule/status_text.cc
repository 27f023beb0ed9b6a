#include "schedule/status_text.h"

#include "common/text.h"
#include "common/unicode.h"

std::string truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t keep = max >= 2 ? max - 2 : 0;
  std::string out = "..";
  out += s.substr(s.size() - keep);
  return out;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = countCodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string formatStatusLine(int64_t count, std::string_view name) {
  // Replaced first: the '?' stand-ins keep the byte length, so the cut
  // counts exactly the bytes that are shown.
  std::string shown = padRight(truncate(replaceControlChars(name), 40), 40);
  std::string line = "\r[实时状态] 已下载: ";
  line += std::to_string(count);
  line += " | 当前: ";
  line += shown;
  return line;
}
