// What a server may make us spend on key exchanges it starts. An exchange
// costs us CPU that may cost the server next to nothing (a DH group with a
// tiny exponent, an RSA host key with a huge public exponent), so a server
// re-keying back to back could keep one of our cores busy. Server-started
// exchanges are therefore paid, after the fact, with the CPU time they
// really took on our thread (key generation, shared secret, signature
// check), from an allowance that only two things refill: wall time, and
// channel data that the SFTP client consumed. Nothing else a server sends
// (IGNORE, DEBUG, unknown or held messages) earns anything.
#pragma once

#include <chrono>
#include <cstdint>

namespace ssh {

using CpuNanos = int64_t;

// Earned per second of wall time: a server that re-keys without sending
// data gets 3% of a core, some 60 curve exchanges a second (0.5 ms each
// with the signature check) or one group18 exchange (50 ms) every 2 s.
inline constexpr double kRekeyTimeShare = 0.03;
// Earned per MiB of channel data consumed. sshd compares a packet's length
// in bytes with its RekeyLimit in cipher blocks, so at 512K with an AES
// cipher it re-keys before every 32 KiB packet: 32 exchanges per MiB, 16 ms
// with curve25519 and 25 ms with the ML-KEM hybrid. (Reading and writing
// the MiB itself costs us 2-4 ms.)
inline constexpr CpuNanos kRekeyCpuPerMiB = 32'000'000;
// Whatever the data, exchanges get at most this share of wall time.
inline constexpr double kRekeyCeilingShare = 0.25;
// Both the allowance and the ceiling hold up to this much: an RSA-16384
// signature check with a 64-bit exponent (20 ms) beside a group18 exchange
// passes at any time, a few in a row.
inline constexpr CpuNanos kRekeyBurst = 250'000'000;
// Charged at the least: a CPU clock that moves in ticks may read zero.
inline constexpr CpuNanos kRekeyMinCharge = 200'000;

struct RekeyAllowance {
  CpuNanos Earned = kRekeyBurst;   // below zero once an exchange overdrew it
  CpuNanos Ceiling = kRekeyBurst;  // likewise, refilled by time alone
  uint64_t ConsumedSeen = 0;       // consumed channel bytes at the last refill
  std::chrono::steady_clock::time_point Refilled{};
};

// Starts the allowance at `now` (the first exchange is not counted).
RekeyAllowance startAllowance(std::chrono::steady_clock::time_point now);

// Refills from the channel bytes consumed in the whole connection and the
// time passed; true when a server-started exchange may begin (neither
// allowance nor ceiling overdrawn). On false the connection is to end.
bool mayStartExchange(RekeyAllowance& a, uint64_t consumed, std::chrono::steady_clock::time_point now);

// Charges a finished exchange with the CPU time it took.
void chargeExchange(RekeyAllowance& a, CpuNanos cpu);

}  // namespace ssh
