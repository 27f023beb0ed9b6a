#include "platform/utf16.h"

#include "common/unicode.h"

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

void convert(std::string_view in, Utf8Carry* carry, std::u16string& out) {
  while (!in.empty()) {
    Utf8Step st = stepUtf8(in);
    if (st.Cut && carry != nullptr) {
      for (size_t i = 0; i < st.Len; ++i) carry->Bytes[i] = in[i];
      carry->Len = st.Len;
      return;
    }
    putCodePoint(st.Valid ? st.Cp : kReplacement, out);
    in.remove_prefix(st.Len);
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
