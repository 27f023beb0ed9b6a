// How often a server may start a key exchange. Each exchange costs us a
// curve or finite-field computation (tens of milliseconds for the large DH
// groups) that may cost the server next to nothing, so a server re-keying
// back to back could keep one of our cores busy. Server-started exchanges
// therefore draw on an allowance that data received and time refill: a
// server that re-keys after every MiB it sends, or every few seconds, never
// runs out; one that re-keys without end does within a second.
#pragma once

#include <chrono>
#include <cstdint>

namespace ssh {

// Exchanges the server may start in a row before any refill.
inline constexpr double kRekeyBurst = 4;
// One exchange earned per this many bytes received: a server that re-keys
// every 256 KiB it sends (the lowest mark we know in use) earns two for
// each it spends, one that re-keys every MiB eight.
inline constexpr uint64_t kRekeyBytesPerCredit = 128u << 10;
// And one per this much time: at most a few percent of a core even for
// the largest DH group.
inline constexpr std::chrono::milliseconds kRekeyTimePerCredit{1000};

struct RekeyAllowance {
  double Credits = kRekeyBurst;
  uint64_t BytesSeen = 0;  // bytes received when last refilled
  std::chrono::steady_clock::time_point Refilled{};
};

// Starts the allowance at `now` (the first exchange is not counted).
RekeyAllowance startAllowance(std::chrono::steady_clock::time_point now);

// Refills from the bytes received in the whole connection and the time
// passed, then takes one exchange; false when none is left (the connection
// is then to be ended).
bool takeServerExchange(RekeyAllowance& a, uint64_t bytesReceived, std::chrono::steady_clock::time_point now);

}  // namespace ssh
