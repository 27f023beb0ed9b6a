// UTF-8 to UTF-16 for the Windows wide-character calls (console, file
// names), and back for the system's own texts. Plain text processing, so it
// is built and tested on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The start of a multi-byte sequence that the end of one console write cut
// off; the next write completes it.
struct Utf8Carry {
  char Bytes[3] = {};
  size_t Len = 0;
};

// Converts `in` to UTF-16, appending to `out`. Well-formed sequences become
// their code point (a surrogate pair above U+FFFF); every maximal ill-formed
// part (a stray continuation byte, an invalid lead, an overlong form, an
// encoded surrogate, a value above U+10FFFF, a sequence cut short) becomes
// one U+FFFD. With a carry, its bytes are taken first, and a sequence still
// incomplete at the end of `in` is kept in it instead of being replaced.
void appendUtf16(std::string_view in, Utf8Carry* carry, std::u16string& out);

// The whole conversion without a carry: a cut sequence at the end is U+FFFD.
std::u16string utf8ToUtf16(std::string_view in);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view in);

// Text files that Windows tools save as UTF-16 (Notepad's "Unicode",
// PowerShell 5.1's > and Out-File), read as the UTF-8 the rest of the
// program works in. Only a file that starts with a UTF-16 byte-order mark
// is taken as UTF-16; its mark is dropped.
enum class Utf16Order { None, Little, Big };

// The order that the byte-order mark at the start of `head` gives: FF FE
// little-endian, FE FF big-endian, anything else None.
Utf16Order utf16Mark(std::string_view head);

// A UTF-16 stream decoded piece by piece: an odd byte or a high surrogate
// at the end of one piece waits for the next.
struct Utf16Reader {
  Utf16Order Order = Utf16Order::Little;
  unsigned char Odd = 0;
  bool HasOdd = false;
  char16_t High = 0;  // a high surrogate waiting for its low half, or 0
};

// Decodes `in` (the mark already taken off) and appends the UTF-8 to
// `out`; an unpaired surrogate becomes U+FFFD. With `last`, what still
// waits is flushed: a lone high surrogate or odd byte becomes U+FFFD.
void appendUtf8FromUtf16(Utf16Reader& r, std::string_view in, bool last, std::string& out);

// A whole file's bytes as UTF-8: decoded without its mark when it starts
// with a UTF-16 mark, returned as they are otherwise.
std::string fileTextAsUtf8(std::string_view bytes);
