/*
 * Runs tables of interval texts and the nanoseconds they must give through parseInterval, then
 * checks some of them again with readInterval. parseInterval answers 0 both for a zero and for a
 * text it cannot use, so its tables cannot tell the two apart. The last test can, since
 * readInterval gives an empty optional for the second kind.
 */
#include "config/interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// 2562047 of these hours are 9223369200000000000 ns and still fit in int64_t; one hour more would
// overflow, so Limits writes no product beyond that.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Case {
  std::string in;
  int64_t want;
};

// EXPECT lets the rows after a bad one still run. PrintToString escapes bytes that do not print,
// which keeps a row such as the lone 0xB5 readable.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(parseInterval(c->in), c->want) << testing::PrintToString(c->in);
  }
}

}  // namespace

// A sign covers the whole text: "-1h30m" is -5400 s, not -3600 + 1800. Terms may come in any order
// and repeat, and they add up. A bare "0" needs no unit, though "00" in the next table does.
TEST(ParseInterval, Valid) {
  const Case cases[] = {
      {"12h", 12 * kHour},
      {"30m", 30 * kMinute},
      {"1h30m", kHour + 30 * kMinute},
      {"30m1h", kHour + 30 * kMinute},
      {"1h1h", 2 * kHour},
      {"1.5h", kHour + 30 * kMinute},
      {"90s", 90 * kSecond},
      {"500ms", 500000000},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"000h", 0},
      {"2h45m30.5s", 2 * kHour + 45 * kMinute + 30 * kSecond + 500000000},
      {"-5m", -5 * kMinute},
      {"+5m", 5 * kMinute},
      {"-1h", -kHour},
      {"-1h30m", -(kHour + 30 * kMinute)},
      {".5s", 500000000},
      {"5.s", 5 * kSecond},
      {"007s", 7 * kSecond},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"1\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"1.5\xCE\xBCs", 1500},
      {"1ms", 1000000},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + 1000000 + 1000 + 1},
  };
  check(std::begin(cases), std::end(cases));
}

// One bad term spoils the whole text: "1h30" gives 0, not the hour already read. Units are
// case-sensitive, and a sign is refused after the first term.
TEST(ParseInterval, MalformedGivesZero) {
  const Case cases[] = {
      {"", 0},
      {"-", 0},
      {"+", 0},
      {".", 0},
      {"-.", 0},
      {".s", 0},
      {"-.s", 0},
      {"12", 0},     // no unit
      {"1h30", 0},   // last term without unit
      {"12 h", 0},   // the unit would be " h"
      {"1h 30m", 0},
      {" 1h", 0},
      {"1h ", 0},
      {"twelve", 0},
      {"H", 0},
      {"12H", 0},
      {"min", 0},
      {"5min", 0},
      {"1S", 0},
      {"1Ms", 0},
      {"1sec", 0},
      {"1d", 0},
      {"1\xC2\xB5", 0},
      {"1\xB5s", 0},      // a lone byte, not U+00B5
      {"+-1h", 0},
      {"--1h", 0},
      {"1h-30m", 0},
      {"1h+30m", 0},
      {"1.2.3s", 0},
      {"1..5s", 0},
      {"1e3s", 0},
      {"0x10s", 0},
      {"00", 0},
      {"0h0", 0},
  };
  check(std::begin(cases), std::end(cases));
}

// The sum may reach 2^63 - 1, or 2^63 after a minus. 2562047h is 9223369200000000000, 47m adds
// 2820000000000 and 16.854775807s adds 16854775807, exactly kMax. Twice 2^63 wraps to 0 in 64
// unsigned bits, so the row with two such terms and 1ns would give 1 if only the final sum were
// checked.
TEST(ParseInterval, Limits) {
  const Case cases[] = {
      {"9223372036854775807ns", kMax},
      {"9223372036854775808ns", 0},           // 2^63 is not positive range
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775807ns", -kMax},
      {"9223372036854775809ns", 0},           // integer part over 2^63
      {"-9223372036854775809ns", 0},
      {"99999999999999999999ns", 0},
      {"00000000000000000000000001ns", 1},   // leading zeros do not overflow
      {"2562047h", 2562047 * kHour},
      {"2562048h", 0},                        // term over 2^63
      {"-2562048h", 0},
      {"2562047.9h", 0},                      // its fraction carries the term over
      {"2562047h47m16.854775807s", kMax},
      {"2562047h47m16.854775808s", 0},        // sum of exactly 2^63
      {"-2562047h47m16.854775808s", kMin},
      {"2562047h47m16.854775809s", 0},        // sum over 2^63
      {"-2562047h47m16.854775809s", 0},
      {"9223372036854775807ns1ns", 0},
      {"-9223372036854775807ns1ns", kMin},
      {"-9223372036854775807ns2ns", 0},
      {"9223372036854775808ns9223372036854775808ns1ns", 0},
      {"-9223372036854775808ns0ns", kMin},
  };
  check(std::begin(cases), std::end(cases));
}

// Fractions of a nanosecond are cut off, but after double precision has rounded: a hundred nines
// of a second give 1000000000 ns, where exact arithmetic would leave 999999999.
TEST(ParseInterval, Fractions) {
  const std::string ones(100, '1');
  const std::string nines(100, '9');
  // With 400 zeros the 5 stands at 10^-401, and a scale of 10^401 is past the largest double,
  // about 1.8 x 10^308.
  const std::string zeros(400, '0');
  const Case cases[] = {
      {"1.000000001s", 1000000001},
      {"0.1ns", 0},
      {"0.5ns", 0},
      {"1.9ns", 1},            // truncated toward zero
      {"-1.9ns", -1},
      {"3.99999999999ns", 3},
      {"0.3s", 300000000},
      {"1.15ms", 1150000},
      {"2.3us", 2300},
      {"0.000000001h", 3600},
      {"0.9999999999h", 3599999999640},
      {"0.29h", 1044000000000},
      // Double precision decides these: exact arithmetic would give 1
      // more, 1 less and 1 less.
      {"0.13115332710000m", 7869199625},
      {"0.9894879007411111h", 3562156442668},
      {"0." + std::string(30, '3') + "h", 1200000000000},
      // Digits past what the fraction's value can hold are read and
      // ignored.
      {"1." + ones + "s", 1111111111},
      {"0." + nines + "s", kSecond},
      {"0." + nines + "h", kHour},
      {"1." + zeros + "5s", kSecond},
      {"0.1111111111111111111999999h", 400000000000},
      {"0.92233720368547758089s", 922337203},
      {"1." + ones + "s1ns", 1111111112},
  };
  check(std::begin(cases), std::end(cases));
}

// What the metrics count as not understood: the malformed and out-of-range
// texts above, and never a zero written as one.
TEST(ReadInterval, ToldApartFromZero) {
  for (const char* text : {"", "-", "1d", "12", "1h 30m", "5min", "9223372036854775808ns", "00"})
    EXPECT_FALSE(readInterval(text).has_value()) << text;
  for (const char* text : {"0", "-0", "+0", "0s", "0h0m", "0.0s"}) {
    // ASSERT, because the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(readInterval(text).has_value()) << text;
    EXPECT_EQ(*readInterval(text), 0) << text;
  }
  EXPECT_EQ(readInterval("-9223372036854775808ns"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(readInterval("1h30m"), 5400000000000);
}
