#include "platform/net.h"

#include <gtest/gtest.h>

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
