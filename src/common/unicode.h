// UTF-8 helpers for text read from the task file and from servers. The
// text is taken as it comes: invalid bytes are never an error, each one
// simply stands for itself.
#pragma once

#include <cstddef>
#include <string_view>

// Returns `s` without the characters of the Unicode White_Space property at
// either end, multi-byte ones (U+00A0, U+3000, ...) included. U+FEFF is not
// white space, and neither is an invalid byte. The result views `s`.
std::string_view trimSpace(std::string_view s);

// `s` without one UTF-8 byte-order mark (EF BB BF) at its very start, which
// editors such as Notepad put before the first line of a file. A mark
// anywhere else is left alone.
std::string_view withoutUtf8Bom(std::string_view s);

// Counts the code points of `s`: each well-formed UTF-8 sequence is one, and
// every byte that is not part of one (a stray continuation byte, a cut or
// overlong sequence, a surrogate) counts as one on its own.
size_t countCodePoints(std::string_view s);

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4),
// with its code point in *cp; 0 when `s` is empty or its first byte does not
// begin a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
size_t decodeUtf8(std::string_view s, char32_t* cp);

// One step over `s` (not empty): a well-formed sequence (Valid, its length
// and code point), or the ill-formed part at its start, the longest prefix
// that could still begin a well-formed sequence (at least one byte), with
// Cut set when that prefix is all of `s` and more bytes could complete it.
struct Utf8Step {
  size_t Len;
  char32_t Cp;
  bool Valid;
  bool Cut;
};
Utf8Step stepUtf8(std::string_view s);
