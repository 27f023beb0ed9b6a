// Every time limit of a run, in one place. No wait on the network is
// unbounded: a stalled server costs a run at most these, then the next run
// starts after the task's interval.
#pragma once

#include <chrono>

namespace limits {
using namespace std::chrono_literals;

inline constexpr auto kTcpConnect = 20s;    // name lookup and TCP connect
inline constexpr auto kHandshake = 60s;     // SSH handshake and login together
inline constexpr auto kSftpStart = 30s;     // channel, subsystem and version exchange
inline constexpr auto kSftpIdle = 60s;      // a pending request with no data from the server
inline constexpr auto kClose = 10s;         // end of the SFTP stream at close
inline constexpr auto kFileCall = 120s;     // one local file call (Windows: a share that stops answering)
}  // namespace limits
