#include "platform/utf16.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void putCodePoint(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes from the start of `s` (not empty). Returns the bytes used; sets
// *cp to the code point, or to U+FFFD for an ill-formed part, and *cut when
// `s` ends inside a sequence that could still be completed.
size_t decode(std::string_view s, char32_t* cp, bool* cut) {
  *cut = false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF, so such a lead is ill-formed by itself.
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
    *cp = kReplacement;
    return 1;
  }
  char32_t v = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) {
      *cut = true;
      *cp = kReplacement;
      return i;
    }
    unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
      *cp = kReplacement;
      return i;
    }
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

void convert(std::string_view in, Utf8Carry* carry, std::u16string& out) {
  while (!in.empty()) {
    char32_t cp;
    bool cut;
    size_t n = decode(in, &cp, &cut);
    if (cut && carry != nullptr) {
      for (size_t i = 0; i < n; ++i) carry->Bytes[i] = in[i];
      carry->Len = n;
      return;
    }
    putCodePoint(cp, out);
    in.remove_prefix(n);
  }
}

}  // namespace

void appendUtf16(std::string_view in, Utf8Carry* carry, std::u16string& out) {
  if (carry == nullptr || carry->Len == 0) {
    convert(in, carry, out);
    return;
  }
  // Rare: only a write that ended inside a character leaves a carry.
  std::string joined(carry->Bytes, carry->Len);
  joined.append(in);
  carry->Len = 0;
  convert(joined, carry, out);
}

std::u16string utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  convert(in, nullptr, out);
  return out;
}

std::string utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}
