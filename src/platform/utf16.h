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
