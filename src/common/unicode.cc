#include "common/unicode.h"

namespace {

// The second-byte ranges keep out overlong forms, surrogates and values
// above U+10FFFF.
size_t decodeOne(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  char32_t v = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i) & 0x3F);
  }
  *cp = v;
  return len;
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the start of `s`, or 0.
size_t leadingSpace(std::string_view s) {
  char32_t c;
  size_t n = decodeOne(s, &c);
  return n > 0 && isSpace(c) ? n : 0;
}

// Length of the white-space character at the end of `s`, or 0. A lead byte
// never doubles as a continuation byte, so a well-formed sequence found at
// the end is the one a decoder reading from the front would find too.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    char32_t c;
    if (decodeOne(s.substr(s.size() - n), &c) == n) return isSpace(c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

size_t countCodePoints(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    char32_t c;
    size_t n = decodeOne(s, &c);
    s.remove_prefix(n > 0 ? n : 1);
    ++count;
  }
  return count;
}

size_t decodeUtf8(std::string_view s, char32_t* cp) { return decodeOne(s, cp); }
