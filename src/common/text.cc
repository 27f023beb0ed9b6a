#include "common/text.h"

#include "common/unicode.h"

std::string replaceControlChars(std::string_view s) {
  std::string out(s);
  size_t i = 0;
  while (i < out.size()) {
    char32_t cp = 0;
    size_t n = decodeUtf8(std::string_view(out).substr(i), &cp);
    if (n == 0) {
      // Not part of a well-formed sequence: the byte stands for itself.
      unsigned char c = static_cast<unsigned char>(out[i]);
      if (c >= 0x80 && c <= 0x9F) out[i] = '?';
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) out.replace(i, n, n, '?');
    i += n;
  }
  return out;
}

std::string shownServerText(std::string_view s) {
  if (s.size() <= kMaxShownServerText) return replaceControlChars(s);
  std::string mark = "... [cut, " + std::to_string(s.size()) + " bytes in all]";
  size_t room = kMaxShownServerText - mark.size(), end = 0;
  // Not inside a character: a sequence cut short would show as garbage.
  while (end < s.size()) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s.substr(end), &cp);
    if (n == 0) n = 1;
    if (end + n > room) break;
    end += n;
  }
  return replaceControlChars(s.substr(0, end)) + mark;
}
