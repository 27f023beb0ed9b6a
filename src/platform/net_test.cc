#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
    std::string error;
  } cases[] = {
      {"example.com:22", true, "example.com", 22, ""},
      {"127.0.0.1:2222", true, "127.0.0.1", 2222, ""},
      {"[::1]:22", true, "::1", 22, ""},
      {"[fe80::1%eth0]:65535", true, "fe80::1%eth0", 65535, ""},
      {"my_host:22", true, "my_host", 22, ""},
      {"example.com", false, "", 0, "address example.com: missing port in address"},
      {"example.com:", false, "", 0, "address example.com:: missing port in address"},
      {"", false, "", 0, "address : missing port in address"},
      {":22", false, "", 0, "address :22: missing host in address"},
      {"[::1]", false, "", 0, "address [::1]: missing port in address"},
      {"::1:22", false, "", 0, "address ::1:22: too many colons in address"},
      {"[::1:22", false, "", 0, "address [::1:22: missing ']' in address"},
      {"[::1]x:22", false, "", 0, "address [::1]x:22: unexpected text after ']' in address"},
      {"host:ssh", false, "", 0, "address host:ssh: invalid port"},
      {"host:0", false, "", 0, "address host:0: invalid port"},
      {"host:65536", false, "", 0, "address host:65536: invalid port"},
      {"host:99999999999", false, "", 0, "address host:99999999999: invalid port"},
      {"host:-1", false, "", 0, "address host:-1: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->Host, c.host) << c.in;
      EXPECT_EQ(r->Port, c.port) << c.in;
    } else {
      EXPECT_EQ(r.error().Message, c.error) << c.in;
    }
  }
}

TEST(TcpConnect, ErrorsNameTheAddress) {
  auto noPort = tcpConnect("127.0.0.1", 2s);
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().Message, "dial tcp: address 127.0.0.1: missing port in address");
  auto lookup = tcpConnect("no-such-host.invalid:22", 20s);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().Message.rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << lookup.error().Message;
}

TEST(TcpConnect, FailureTextOverEveryAddress) {
  struct Case {
    ConnectFailures failures;
    const char* want;
  } cases[] = {
      {{}, "dial tcp h:22: connect: timed out"},
      {{{"127.0.0.1:22", "Connection refused"}}, "dial tcp h:22: connect: Connection refused"},
      {{{"[::1]:22", "Connection refused"}, {"127.0.0.1:22", "timed out"}},
       "dial tcp h:22: connect: [::1]:22: Connection refused; 127.0.0.1:22: timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectFailed("h:22", c.failures).Message, c.want);
}

namespace {

#ifdef _WIN32
using RawSocket = SOCKET;
void closeRaw(RawSocket s) { closesocket(s); }
#else
using RawSocket = int;
void closeRaw(RawSocket s) { ::close(s); }
#endif

// One accepted connection from tcpConnect to a listener on 127.0.0.1.
struct LoopbackPair {
  Socket Ours;
  RawSocket Peer{};
  bool ok = false;
  LoopbackPair() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    RawSocket l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      closeRaw(l);
      return;
    }
    auto s = tcpConnect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::chrono::seconds(5));
    if (s.ok()) {
      Peer = accept(l, nullptr, nullptr);
      Ours = std::move(s).value();
      ok = true;
    }
    closeRaw(l);
  }
  ~LoopbackPair() {
    if (ok) closeRaw(Peer);
  }
  void send(const std::string& d) { ASSERT_EQ(::send(Peer, d.data(), static_cast<int>(d.size()), 0), int(d.size())); }
};

SteadyTime after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// A read that left the socket empty makes the next one wait for data
// first; whatever the order of data and deadline, reads give what a plain
// read would.
TEST(SocketRecv, AfterShortAndFullReads) {
  using namespace std::chrono_literals;
  enum class Then { DataLater, DataPastDeadline, Nothing, Close };
  struct Case {
    const char* Name;
    size_t FirstCap;  // 4 bytes wait: 4 fills it, more leaves it empty
    Then What;
  } cases[] = {
      {"short read, data later", 16, Then::DataLater},
      {"short read, data there past the deadline", 16, Then::DataPastDeadline},
      {"short read, nothing", 16, Then::Nothing},
      {"short read, peer closes", 16, Then::Close},
      {"full read, data later", 4, Then::DataLater},
      {"full read, data there past the deadline", 4, Then::DataPastDeadline},
      {"full read, nothing", 4, Then::Nothing},
  };
  for (const auto& c : cases) {
    LoopbackPair p;
    ASSERT_TRUE(p.ok) << c.Name;
    p.send("abcd");
    char buf[16];
    size_t got = 0;
    while (got < 4) {
      auto n = socketRecv(p.Ours, buf + got, c.FirstCap - got, after(5s));
      ASSERT_TRUE(n.ok()) << c.Name;
      got += *n;
    }
    EXPECT_EQ(std::string(buf, 4), "abcd") << c.Name;
    Result<size_t> r = size_t{0};
    switch (c.What) {
      case Then::DataLater: {
        std::thread later([&p] {
          std::this_thread::sleep_for(100ms);
          p.send("ef");
        });
        r = socketRecv(p.Ours, buf, sizeof buf, after(5s));
        later.join();
        break;
      }
      case Then::DataPastDeadline:
        p.send("ef");
        std::this_thread::sleep_for(100ms);
        r = socketRecv(p.Ours, buf, sizeof buf, after(-1ms));
        break;
      case Then::Nothing: {
        auto start = std::chrono::steady_clock::now();
        r = socketRecv(p.Ours, buf, sizeof buf, after(200ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << c.Name;
        ASSERT_FALSE(r.ok()) << c.Name;
        EXPECT_EQ(r.error().Message, "i/o timeout") << c.Name;
        continue;
      }
      case Then::Close:
        closeRaw(p.Peer);
        p.ok = false;
        r = socketRecv(p.Ours, buf, sizeof buf, after(5s));
        ASSERT_TRUE(r.ok()) << c.Name;
        EXPECT_EQ(*r, 0u) << c.Name;
        continue;
    }
    ASSERT_TRUE(r.ok()) << c.Name << ": " << r.error().Message;
    EXPECT_EQ(std::string(buf, *r), "ef") << c.Name;
  }
}
