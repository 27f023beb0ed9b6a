#include "config/interval.h"

#include <limits>
#include <optional>

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for a unit that is not known. Units are
// case-sensitive; both micro signs are accepted.
uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

// Consumes leading digits into `x`; false when the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (v > kLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  s.remove_prefix(i);
  *x = v;
  return true;
}

// Consumes leading fraction digits. Digits stop counting once one more
// would carry the value past 2^63; they are still consumed, so "1.<many
// digits>s" stays valid, just without the precision that cannot be held.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (full) continue;
    if (v > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *x = v;
  *scale = sc;
}

}  // namespace

std::optional<int64_t> readInterval(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return std::nullopt;

  uint64_t sum = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return std::nullopt;
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, &v)) return std::nullopt;
    bool pre = s.size() != before;

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    uint64_t unit = unitValue(s.substr(0, i));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(i);

    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the
      // nanosecond; the conversion truncates toward zero.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    if (v > kLimit - sum) return std::nullopt;  // checked first: 2^63 + 2^63 wraps to 0
    sum += v;
  }
  if (neg) {
    if (sum == kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(sum);
  }
  if (sum == kLimit) return std::nullopt;
  return static_cast<int64_t>(sum);
}

int64_t parseInterval(std::string_view s) { return readInterval(s).value_or(0); }
