// Winsock connect, send and receive against a listener on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/net.h"

using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 with a system-chosen port.
struct Listener {
  SOCKET S = INVALID_SOCKET;
  uint16_t Port = 0;
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(S, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(S, 4);
    int len = sizeof a;
    getsockname(S, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(S); }
  std::string address() const { return "127.0.0.1:" + std::to_string(Port); }
};

struct Accepted {
  SOCKET S;
  explicit Accepted(const Listener& l) : S(accept(l.S, nullptr, nullptr)) {}
  ~Accepted() {
    if (S != INVALID_SOCKET) closesocket(S);
  }
};

SteadyTime in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

TEST(NetWindows, SendAndReceiveBothWays) {
  Listener l;
  auto s = tcpConnect(l.address(), 5s);
  ASSERT_TRUE(s.ok()) << s.error().Message;
  Accepted peer(l);
  ASSERT_NE(peer.S, INVALID_SOCKET);

  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
  // The peer reads on its own thread while we send, so our sends must
  // wait for buffer space now and then.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      int n = recv(peer.S, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
  });
  size_t sent = 0;
  while (sent < big.size()) {
    auto n = socketSend(*s, big.data() + sent, big.size() - sent, in(10s));
    ASSERT_TRUE(n.ok()) << n.error().Message;
    sent += *n;
  }
  reader.join();
  EXPECT_TRUE(got == big);

  ASSERT_EQ(send(peer.S, "pong", 4, 0), 4);
  char buf[16];
  std::string back;
  while (back.size() < 4) {
    auto n = socketRecv(*s, buf, sizeof buf, in(5s));
    ASSERT_TRUE(n.ok()) << n.error().Message;
    ASSERT_GT(*n, 0u);
    back.append(buf, *n);
  }
  EXPECT_EQ(back, "pong");
}

TEST(NetWindows, ReceiveTimesOutThenSeesTheClose) {
  Listener l;
  auto s = tcpConnect(l.address(), 5s);
  ASSERT_TRUE(s.ok()) << s.error().Message;
  Accepted peer(l);
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  auto idle = socketRecv(*s, buf, sizeof buf, in(300ms));
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().Message, "i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  shutdown(peer.S, SD_SEND);
  auto closed = socketRecv(*s, buf, sizeof buf, in(5s));
  ASSERT_TRUE(closed.ok()) << closed.error().Message;
  EXPECT_EQ(*closed, 0u);
}

TEST(NetWindows, SendTimesOutWhenThePeerStopsReading) {
  Listener l;
  auto s = tcpConnect(l.address(), 5s);
  ASSERT_TRUE(s.ok()) << s.error().Message;
  Accepted peer(l);
  std::string chunk(1 << 20, 'x');
  auto deadline = in(500ms);
  for (int i = 0; i < 512; ++i) {
    auto n = socketSend(*s, chunk.data(), chunk.size(), deadline);
    if (!n.ok()) {
      EXPECT_EQ(n.error().Message, "i/o timeout");
      return;
    }
  }
  FAIL() << "512 MiB went into a socket nobody reads";
}

TEST(NetWindows, RefusedConnectNamesTheAddress) {
  uint16_t port;
  {
    Listener l;
    port = l.Port;
  }
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto s = tcpConnect(address, 5s);
  ASSERT_FALSE(s.ok());
  const std::string prefix = "dial tcp " + address + ": connect: ";
  EXPECT_EQ(s.error().Message.rfind(prefix, 0), 0u) << s.error().Message;
  EXPECT_GT(s.error().Message.size(), prefix.size());
}
