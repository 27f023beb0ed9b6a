// Small helpers for text that comes from outside (servers, files) and is
// shown on the operator's console.
#pragma once

#include <string>
#include <string_view>

// Replaces every control character with '?', one '?' per byte, so the byte
// length stays the same: the C0 range and DEL, the C1 range U+0080..U+009F
// encoded as UTF-8, and every raw byte 0x80..0x9F that is not part of a
// well-formed UTF-8 sequence (on an 8-bit terminal such a byte is itself a
// C1 control, 0x9B being CSI). Escape sequences from a hostile server can
// then not move the cursor or rewrite the operator's terminal. Other bytes,
// valid UTF-8 or not, pass unchanged.
std::string replaceControlChars(std::string_view s);

// The most of a server's text that one console line quotes, the cut mark
// included: a server may send a quarter of a MiB of description or list
// on every connection, which would fill the console's queue in a few runs.
inline constexpr size_t kMaxShownServerText = 1024;

// A server's text as the console shows it: control characters replaced
// (replaceControlChars), then, past kMaxShownServerText bytes, cut at a
// character boundary and ended by a mark that says so and how long the
// text was, all within kMaxShownServerText.
std::string shownServerText(std::string_view s);
