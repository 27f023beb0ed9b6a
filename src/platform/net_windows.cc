// Winsock TCP: started once per process, resolution on a helper thread
// (getaddrinfo has no timeout of its own), then a non-blocking connect to
// each address, waited for with select, with SO_ERROR read for the
// outcome. Send and receive wait with select until their deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "platform/system_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// WSAStartup once, for the life of the process; its failure shows up as
// the error of every socket call after it.
void startWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string wsaText(int code) { return systemErrorText(static_cast<uint32_t>(code)); }

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Shared between the caller and the resolver thread, which may outlive a
// caller that gave up waiting.
struct Lookup {
  std::mutex Mu;
  std::condition_variable Done;
  bool Finished = false;
  int Rc = 0;
  AddrList List;
};

Result<AddrList> resolve(const HostPort& hp, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::string host = hp.Host, port = std::to_string(hp.Port);
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: on Windows it drops loopback addresses on a machine
    // without another network.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard<std::mutex> lock(lookup->Mu);
    lookup->Rc = rc;
    lookup->List.reset(rc == 0 ? res : nullptr);
    lookup->Finished = true;
    lookup->Done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->Mu);
  if (!lookup->Done.wait_until(lock, deadline, [&] { return lookup->Finished; })) {
    return Error{"lookup " + hp.Host + ": timed out"};
  }
  if (lookup->Rc != 0) return Error{"lookup " + hp.Host + ": " + wsaText(lookup->Rc)};
  if (!lookup->List) return Error{"lookup " + hp.Host + ": no addresses"};
  return std::move(lookup->List);
}

std::string numericAddress(const addrinfo* a) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (a->ai_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

timeval timeLeft(Clock::time_point deadline, bool* expired) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  *expired = left <= 0;
  if (left > 1000000000LL) left = 1000000000LL;  // re-checked after each wake-up
  timeval tv{};
  tv.tv_sec = static_cast<long>(left / 1000000);
  tv.tv_usec = static_cast<long>(left % 1000000);
  return tv;
}

// One attempt; returns the connected socket or the system's reason.
Result<Socket> connectOne(const addrinfo* a, Clock::time_point deadline) {
  SOCKET fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (fd == INVALID_SOCKET) return Error{wsaText(WSAGetLastError())};
  Socket s(static_cast<intptr_t>(fd));
  u_long nonBlocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) return Error{wsaText(WSAGetLastError())};
  if (::connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error{wsaText(err)};
    for (;;) {
      bool expired = false;
      timeval tv = timeLeft(deadline, &expired);
      if (expired) return Error{"timed out"};
      // A failed connect shows in the exception set, not the write set.
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(fd, &wr);
      FD_SET(fd, &ex);
      int rc = ::select(0, nullptr, &wr, &ex, &tv);
      if (rc == SOCKET_ERROR) return Error{wsaText(WSAGetLastError())};
      if (rc > 0) break;
    }
    int soErr = 0;
    int len = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = WSAGetLastError();
    if (soErr != 0) return Error{wsaText(soErr)};
  }
  // Small SFTP requests must not wait for Nagle's timer.
  BOOL one = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

// Waits until the socket is readable (or writable) or the deadline passes;
// false on timeout.
Result<bool> waitFor(SOCKET fd, bool forWrite, SteadyTime deadline) {
  for (;;) {
    bool expired = false;
    timeval tv = timeLeft(deadline, &expired);
    if (expired) return false;
    fd_set set, ex;
    FD_ZERO(&set);
    FD_ZERO(&ex);
    FD_SET(fd, &set);
    FD_SET(fd, &ex);
    int rc = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &ex, &tv);
    if (rc == SOCKET_ERROR) return Error{wsaText(WSAGetLastError())};
    if (rc > 0) return true;
  }
}

int clampLen(size_t n) { return n > (1u << 30) ? (1 << 30) : static_cast<int>(n); }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ != -1) ::closesocket(static_cast<SOCKET>(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ != -1) ::closesocket(static_cast<SOCKET>(fd_));
}

Result<Socket> tcpConnect(std::string_view address, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto hp = splitHostPort(address);
  if (!hp.ok()) return wrapError("dial tcp", hp.error());
  startWinsock();
  auto list = resolve(*hp, deadline);
  if (!list.ok()) return wrapError("dial tcp", list.error());
  std::string reasons;
  int tried = 0;
  std::string last;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    if (Clock::now() >= deadline) break;
    auto s = connectOne(a, deadline);
    if (s.ok()) return std::move(s).value();
    if (!reasons.empty()) reasons += "; ";
    reasons += numericAddress(a) + ": " + s.error().Message;
    last = s.error().Message;
    ++tried;
  }
  // With one address the address is already named in front.
  if (tried == 1) reasons = last;
  if (reasons.empty()) reasons = "timed out";
  std::string m = "dial tcp ";
  m += address;
  m += ": connect: ";
  m += reasons;
  return Error{std::move(m)};
}

Result<size_t> socketSend(Socket& s, const char* data, size_t len, SteadyTime deadline) {
  SOCKET fd = static_cast<SOCKET>(s.get());
  for (;;) {
    int n = ::send(fd, data, clampLen(len), 0);
    if (n > 0) return static_cast<size_t>(n);
    int err = n < 0 ? WSAGetLastError() : WSAEWOULDBLOCK;
    if (err != WSAEWOULDBLOCK) return Error{"write: " + wsaText(err)};
    auto ready = waitFor(fd, true, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error{"i/o timeout"};
  }
}

Result<size_t> socketRecv(Socket& s, char* buf, size_t cap, SteadyTime deadline) {
  SOCKET fd = static_cast<SOCKET>(s.get());
  for (;;) {
    int n = ::recv(fd, buf, clampLen(cap), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error{"read: " + wsaText(err)};
    auto ready = waitFor(fd, false, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error{"i/o timeout"};
  }
}
