// The interval field of the task file: a signed duration such as "12h",
// "1h30m", "1.5h" or "-5m", read into nanoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Reads an optional sign followed by "0" or by one or more terms written
// together, each a decimal number (5, 1.5, .5 or 5.) and a unit out of ns,
// us, µs, μs, ms, s, m and h. Returns the sum in nanoseconds, negated after a
// leading "-". Text that does not match, or a value beyond the signed 64-bit
// range, gives 0; "-" with exactly 2^63 gives INT64_MIN.
int64_t parseInterval(std::string_view text);

// parseInterval's reading, with nothing for text it does not understand
// (rather than 0), so that such text can be told apart from a written zero.
std::optional<int64_t> readInterval(std::string_view text);
