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

void putUtf8(char32_t cp, std::string& out) {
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

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void putUnit(Utf16Reader& r, char16_t u, std::string& out) {
  if (r.High != 0) {
    if (isLow(u)) {
      putUtf8(0x10000 + ((char32_t(r.High) - 0xD800) << 10) + (u - 0xDC00), out);
      r.High = 0;
      return;
    }
    putUtf8(kReplacement, out);
    r.High = 0;
  }
  if (isHigh(u))
    r.High = u;
  else
    putUtf8(isLow(u) ? kReplacement : u, out);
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
  Utf16Reader r;
  for (char16_t u : in) putUnit(r, u, out);
  if (r.High != 0) putUtf8(kReplacement, out);
  return out;
}

Utf16Order utf16Mark(std::string_view head) {
  if (head.substr(0, 2) == "\xFF\xFE") return Utf16Order::Little;
  if (head.substr(0, 2) == "\xFE\xFF") return Utf16Order::Big;
  return Utf16Order::None;
}

void appendUtf8FromUtf16(Utf16Reader& r, std::string_view in, bool last, std::string& out) {
  size_t i = 0;
  auto unit = [&r](unsigned char a, unsigned char b) {
    return static_cast<char16_t>(r.Order == Utf16Order::Big ? (a << 8) | b : (b << 8) | a);
  };
  if (r.HasOdd && !in.empty()) {
    putUnit(r, unit(r.Odd, static_cast<unsigned char>(in[0])), out);
    r.HasOdd = false;
    i = 1;
  }
  for (; i + 1 < in.size(); i += 2)
    putUnit(r, unit(static_cast<unsigned char>(in[i]), static_cast<unsigned char>(in[i + 1])), out);
  if (i < in.size()) {
    r.Odd = static_cast<unsigned char>(in[i]);
    r.HasOdd = true;
  }
  if (last) {
    if (r.High != 0) putUtf8(kReplacement, out);
    if (r.HasOdd) putUtf8(kReplacement, out);
    r.High = 0;
    r.HasOdd = false;
  }
}

std::string fileTextAsUtf8(std::string_view bytes) {
  Utf16Order order = utf16Mark(bytes);
  if (order == Utf16Order::None) return std::string(bytes);
  Utf16Reader r;
  r.Order = order;
  std::string out;
  out.reserve(bytes.size());
  appendUtf8FromUtf16(r, bytes.substr(2), true, out);
  return out;
}
