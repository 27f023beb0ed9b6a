// What a server may make us spend on key exchanges it starts. An exchange
// costs us CPU that may cost the server next to nothing (a DH group with a
// tiny exponent, an RSA host key with a huge public exponent), so a server
// re-keying back to back could keep one of our cores busy. Server-started
// exchanges are therefore paid, after the fact, with the CPU time they
// really took on our thread (key generation, shared secret, signature
// check), from an allowance that only two things refill: wall time, and
// channel data that the SFTP client consumed. Nothing else a server sends
// (IGNORE, DEBUG, unknown or held messages) earns anything.
//
// The allowance is the task's, kept by its worker from one connection to
// the next: a new connection starts with what the last one left. Time
// earns only while a connection is up, so the pause before the next one
// saves nothing up, and the first exchange of every connection, which we
// start ourselves, is paid from it too. Reconnecting buys nothing.
#pragma once

#include <chrono>
#include <cstdint>

namespace ssh {

using CpuNanos = int64_t;

// Our side of one exchange (bench/kex_cost, and against real servers):
// curve25519 0.3 ms plus 0.8 ms for an Ed25519 signature check, the ML-KEM
// hybrid 0.65 ms plus the check, group18 30-40 ms, an RSA-16384 check with
// the exponent 2^64-1 16 ms.
//
// Earned per second of wall time: a server that re-keys without sending
// data gets 5% of a core, some 45 curve exchanges a second (a server that
// re-keys 20 times a second whatever the data uses under half of that) or a
// group18 exchange every 0.6 s.
inline constexpr double kRekeyTimeShare = 0.05;
// Earned per MiB of channel data consumed. sshd compares a packet's length
// in bytes with its RekeyLimit in cipher blocks, so at 512K with an AES
// cipher it re-keys before every 32 KiB packet: 32 exchanges per MiB, 35 ms
// with curve25519, 51 ms with the hybrid; this is about twice that. (The
// MiB itself costs us 3-4 ms to decrypt and write.)
inline constexpr CpuNanos kRekeyCpuPerMiB = 96'000'000;
// Whatever the data, exchanges get at most this share of wall time (sshd at
// 512K with the hybrid took 13-24% on loopback).
inline constexpr double kRekeyCeilingShare = 0.5;
// Both the allowance and the ceiling hold up to this much: a few of the
// most expensive exchanges pass at any time.
inline constexpr CpuNanos kRekeyBurst = 250'000'000;
// Charged at the least: a CPU clock that moves in ticks may read zero.
inline constexpr CpuNanos kRekeyMinCharge = 200'000;

struct RekeyAllowance {
  CpuNanos Earned = kRekeyBurst;   // below zero once an exchange overdrew it
  CpuNanos Ceiling = kRekeyBurst;  // likewise, refilled by time alone
  uint64_t Consumed = 0;           // channel bytes the SFTP client took, all connections
  uint64_t ConsumedSeen = 0;       // Consumed at the last refill
  std::chrono::steady_clock::time_point Refilled{};
  // Times mayStartExchange said no, each ending a connection: how the
  // task's worker knows a run ended for this and not for another cause.
  uint64_t Refusals = 0;
};

// Starts a task's allowance at `now`, full.
RekeyAllowance startAllowance(std::chrono::steady_clock::time_point now);

// A connection of the task begins at `now`: the time since the last one
// ended earns nothing.
void connectionStarted(RekeyAllowance& a, std::chrono::steady_clock::time_point now);

// Refills from the channel bytes consumed since the last refill and the
// time passed; true when a server-started exchange may begin (neither
// allowance nor ceiling overdrawn). On false the connection is to end,
// and Refusals counts it.
bool mayStartExchange(RekeyAllowance& a, std::chrono::steady_clock::time_point now);

// Charges a finished server-started exchange with the CPU time it took.
void chargeExchange(RekeyAllowance& a, CpuNanos cpu);

// Charges the first exchange of a connection, which we start and cannot
// do without. Refilled first, it takes what there is down to zero and not
// below, so that a healthy task that reconnects often (interval 0) is never
// left in debt when a server later re-keys by volume. A debt a server ran
// up (its last connection was ended for it) grows by it, to at most the
// burst: while a server keeps having itself disconnected, it gets no
// exchange of its own, and it pays back what that cost within seconds of
// connected time or a few MiB of data once it behaves.
void chargeFirstExchange(RekeyAllowance& a, CpuNanos cpu, std::chrono::steady_clock::time_point now);

}  // namespace ssh
