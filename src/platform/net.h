// TCP connections for the SSH layer: "host:port" parsing, name resolution
// and a connect with one deadline over every resolved address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct HostPort {
  std::string Host;  // without brackets for IPv6
  uint16_t Port = 0;
};

// Splits "host:port" or "[v6addr]:port". A missing port, a port that is not
// a decimal number in 1..65535, or stray colons and brackets are errors
// naming the address; no default port is ever assumed.
Result<HostPort> splitHostPort(std::string_view address);

// A move-only connected socket; closes itself unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), drained_(o.drained_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  intptr_t get() const { return fd_; }
  // Hands the descriptor to a new owner (the SSH library closes it).
  intptr_t release() {
    intptr_t fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  friend Result<size_t> socketRecv(Socket& s, char* buf, size_t cap, std::chrono::steady_clock::time_point deadline);
  intptr_t fd_ = -1;
  // The last read took less than it had room for, so the socket was empty
  // then: the next read waits for data first rather than try a read that
  // would most likely fail.
  bool drained_ = false;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Sends between 1 and `len` bytes, waiting until `deadline` for the socket
// to take any. Past the deadline, or on a broken connection, an error.
Result<size_t> socketSend(Socket& s, const char* data, size_t len, SteadyTime deadline);

// Receives between 1 and `cap` bytes, waiting until `deadline` for any to
// arrive; 0 means the peer closed its side. Past the deadline an error whose
// text is "i/o timeout"; callers that care compare the clock with their
// deadline rather than the text.
Result<size_t> socketRecv(Socket& s, char* buf, size_t cap, SteadyTime deadline);

// Whether data (or the peer's close) is waiting to be received; never waits.
bool socketReadable(const Socket& s);

// Resolves the host of `address` ("host:port" exactly as the user wrote it)
// and tries each resolved address in turn until one connects, all within
// `limit` (resolution included). The socket comes back non-blocking with
// TCP_NODELAY set. Errors name the address and the system's reason.
Result<Socket> tcpConnect(std::string_view address, std::chrono::milliseconds limit);

// The error of a connect that failed at every address tried: each numeric
// address with its reason, or the reason alone when only one was tried
// ("timed out" when none was).
using ConnectFailures = std::vector<std::pair<std::string, std::string>>;
Error connectFailed(std::string_view address, const ConnectFailures& failures);
