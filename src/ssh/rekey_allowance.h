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

// What a server-started exchange costs, in credits: one for the curve
// methods (well under a millisecond of our CPU), more for the finite-field
// groups, whose exponentiations cost us tens of milliseconds and a server
// with a tiny exponent next to nothing.
inline constexpr double kCurveExchangeCost = 1;
inline constexpr double kDh14ExchangeCost = 2;
inline constexpr double kDh16ExchangeCost = 4;
inline constexpr double kDh18ExchangeCost = 8;
// Credits a server may spend in a row before any refill: one exchange of
// the largest group, or a few curve exchanges.
inline constexpr double kRekeyBurst = 8;
// One credit earned per this many bytes received. OpenSSH's sshd compares
// a packet's length in bytes with its limit in blocks, so with a RekeyLimit
// of 512K it re-keys before every full 32 KiB packet: that rhythm must
// never run out with a curve method. Every MiB earns a group18 exchange
// four times over.
inline constexpr uint64_t kRekeyBytesPerCredit = 32u << 10;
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
// passed, then takes one exchange of `cost` credits; false when not enough
// are left (the connection is then to be ended).
bool takeServerExchange(RekeyAllowance& a, uint64_t bytesReceived, std::chrono::steady_clock::time_point now,
                        double cost);

}  // namespace ssh
