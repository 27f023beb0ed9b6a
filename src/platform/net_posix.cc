// POSIX TCP connect with a deadline: resolution on a helper thread (the
// resolver has no timeout of its own), then a non-blocking connect to each
// address, polled until writable, with SO_ERROR read for the outcome.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/activity.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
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
  if (lookup->Rc != 0) {
    std::string why = lookup->Rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(lookup->Rc);
    return Error{"lookup " + hp.Host + ": " + why};
  }
  if (!lookup->List) return Error{"lookup " + hp.Host + ": no addresses"};
  return std::move(lookup->List);
}

std::string numericAddress(const addrinfo* a) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (a->ai_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

// One attempt; returns the connected socket or the system's reason.
Result<Socket> connectOne(const addrinfo* a, Clock::time_point deadline) {
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) return Error{strerror(errno)};
  Socket s(fd);
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error{strerror(errno)};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error{"timed out"};
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Error{strerror(errno)};
      if (rc > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error{strerror(err)};
  }
  // Small SFTP requests must not wait for Nagle's timer.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ != -1) ::close(static_cast<int>(fd_));
    fd_ = o.fd_;
    drained_ = o.drained_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ != -1) ::close(static_cast<int>(fd_));
}

Result<Socket> tcpConnect(std::string_view address, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto hp = splitHostPort(address);
  if (!hp.ok()) return wrapError("dial tcp", hp.error());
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

namespace {

// Waits for `events` on the socket until the deadline; false on timeout.
Result<bool> waitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (left > 1000000) left = 1000000;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Error{strerror(errno)};
  }
}

}  // namespace

Result<size_t> socketSend(Socket& s, const char* data, size_t len, SteadyTime deadline) {
  // Every call is a sign of life for the watchdog; each wait below ends by
  // its deadline.
  activityMark();
  int fd = static_cast<int>(s.get());
  for (;;) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error{std::string("write: ") + strerror(errno)};
    auto ready = waitFor(fd, POLLOUT, deadline);
    if (!ready.ok()) return ready.error();
    if (!*ready) return Error{"i/o timeout"};
  }
}

bool socketReadable(const Socket& s) {
  pollfd p{static_cast<int>(s.get()), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Result<size_t> socketRecv(Socket& s, char* buf, size_t cap, SteadyTime deadline) {
  activityMark();
  int fd = static_cast<int>(s.get());
  // Past the deadline, what has arrived is still taken.
  for (bool wait = s.drained_ && Clock::now() < deadline;; wait = true) {
    if (wait) {
      auto ready = waitFor(fd, POLLIN, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return Error{"i/o timeout"};
    }
    ssize_t n = ::recv(fd, buf, cap, 0);
    if (n >= 0) {
      s.drained_ = n > 0 && static_cast<size_t>(n) < cap;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{std::string("read: ") + strerror(errno)};
  }
}
