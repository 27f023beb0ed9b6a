// Winsock TCP: started once per process, resolution on a helper thread
// (getaddrinfo has no timeout of its own), then a non-blocking connect to
// each address, waited for with select, with SO_ERROR read for the
// outcome. Send and receive wait with select until their deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/activity.h"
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

// One lookup, shared by the caller and its resolver thread, which may
// outlive a caller that gave up waiting; the last of the two frees it.
// The resolver is a plain Win32 thread rather than a std::thread: winpthreads
// recycles the records of exited threads, and with several tasks starting
// together a thread created meanwhile was seen (under wine) to hang at its
// first thread-local access. Only the long-lived workers are std::threads.
struct Lookup {
  std::string Host, Port;
  HANDLE Done = nullptr;
  LONG Refs = 2;
  int Rc = 0;
  addrinfo* List = nullptr;
};

void release(Lookup* l) {
  if (InterlockedDecrement(&l->Refs) != 0) return;
  if (l->List != nullptr) freeaddrinfo(l->List);
  CloseHandle(l->Done);
  delete l;
}

DWORD WINAPI resolverThread(void* arg) {
  auto* l = static_cast<Lookup*>(arg);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: on Windows it drops loopback addresses on a machine
  // without another network.
  hints.ai_flags = AI_NUMERICSERV;
  l->Rc = getaddrinfo(l->Host.c_str(), l->Port.c_str(), &hints, &l->List);
  SetEvent(l->Done);
  release(l);
  return 0;
}

Result<AddrList> resolve(const HostPort& hp, Clock::time_point deadline) {
  auto* l = new Lookup;
  l->Host = hp.Host;
  l->Port = std::to_string(hp.Port);
  l->Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE t = l->Done != nullptr ? CreateThread(nullptr, 0, resolverThread, l, 0, nullptr) : nullptr;
  if (t == nullptr) {
    int err = static_cast<int>(GetLastError());
    if (l->Done != nullptr) CloseHandle(l->Done);
    delete l;
    return Error{"lookup " + hp.Host + ": " + wsaText(err)};
  }
  CloseHandle(t);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left > 86400000) left = 86400000;
  DWORD wait = WaitForSingleObject(l->Done, left <= 0 ? 0 : static_cast<DWORD>(left));
  if (wait != WAIT_OBJECT_0) {
    release(l);
    return Error{"lookup " + hp.Host + ": timed out"};
  }
  int rc = l->Rc;
  AddrList list(l->List);
  l->List = nullptr;
  release(l);
  if (rc != 0) return Error{"lookup " + hp.Host + ": " + wsaText(rc)};
  if (!list) return Error{"lookup " + hp.Host + ": no addresses"};
  return list;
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
    drained_ = o.drained_;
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
  activityMark();
  if (!list.ok()) return wrapError("dial tcp", list.error());
  ConnectFailures failures;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    if (Clock::now() >= deadline) break;
    auto s = connectOne(a, deadline);
    activityMark();
    if (s.ok()) return std::move(s).value();
    failures.emplace_back(numericAddress(a), s.error().Message);
  }
  return connectFailed(address, failures);
}

Result<size_t> socketSend(Socket& s, const char* data, size_t len, SteadyTime deadline) {
  // Every call is a sign of life for the watchdog; each wait below ends by
  // its deadline.
  activityMark();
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

bool socketReadable(const Socket& s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s.get()), &set);
  timeval tv{0, 0};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

Result<size_t> socketRecv(Socket& s, char* buf, size_t cap, SteadyTime deadline) {
  activityMark();
  SOCKET fd = static_cast<SOCKET>(s.get());
  // Past the deadline, what has arrived is still taken.
  for (bool wait = s.drained_ && Clock::now() < deadline;; wait = true) {
    if (wait) {
      auto ready = waitFor(fd, false, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return Error{"i/o timeout"};
    }
    int n = ::recv(fd, buf, clampLen(cap), 0);
    if (n >= 0) {
      s.drained_ = n > 0 && static_cast<size_t>(n) < cap;
      return static_cast<size_t>(n);
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Error{"read: " + wsaText(err)};
  }
}
