// Small helpers for text that comes from outside (servers, files) and is
// shown on the operator's console.
#pragma once

#include <string>
#include <string_view>

// Replaces every control character (C0, DEL and the C1 range U+0080..U+009F
// when encoded as UTF-8) with '?', one '?' per byte, so the byte length stays
// the same. Escape sequences from a hostile server can then not move the
// cursor or rewrite the operator's terminal. Other bytes, valid UTF-8 or
// not, pass unchanged.
std::string replaceControlChars(std::string_view s);
