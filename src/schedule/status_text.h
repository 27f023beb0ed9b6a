// The text of the live status line: the download count and the name of the
// file examined last, in a field of fixed width so that each print covers
// the one before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Returns `s` when it has at most `max` bytes, else ".." and its last
// `max` - 2 bytes (just ".." when `max` is below 2); the cut may fall
// inside a multi-byte character.
std::string truncate(std::string_view s, size_t max);

// Returns `s` with blanks appended up to `width` code points (an invalid
// byte counts as one); a longer text stays whole.
std::string padRight(std::string_view s, size_t width);

// Returns the status line for `count` downloads and the file `name`,
// starting with a carriage return and without a line feed. Control
// characters in the name are shown as "?" so a server cannot steer the
// terminal.
std::string formatStatusLine(int64_t count, std::string_view name);
