#include "common/unicode.h"

namespace {

size_t decodeOne(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  Utf8Step st = stepUtf8(s);
  if (!st.Valid) return 0;
  *cp = st.Cp;
  return st.Len;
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

Utf8Step stepUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {1, b0, true, false};
  size_t len;
  // The second byte's range keeps out overlong forms, surrogates and values
  // above U+10FFFF, so a lead without any allowed second byte is ill-formed
  // by itself.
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
    return {1, 0, false, false};
  }
  char32_t v = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, 0, false, true};
    unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {i, 0, false, false};
    v = (v << 6) | (b & 0x3F);
  }
  return {len, v, true, false};
}

std::string_view withoutUtf8Bom(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}
