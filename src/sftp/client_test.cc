#include "sftp/client.h"

#include <gtest/gtest.h>

#include <map>

#include "sftp/fake_server.h"
#include "sftp/pipe_peer.h"
#include "sftp/wire.h"

using namespace std::chrono_literals;

namespace {

// A responder that reads our INIT (9 bytes) and answers with the given
// bytes, written as printf escapes.
std::vector<std::string> responder(const std::string& reply) {
  return {"/bin/sh", "-c", "head -c 9 >/dev/null; printf '" + reply + "'; sleep 5"};
}

}  // namespace

TEST(SftpClient, VersionExchangeWithOpenSshServer) {
  std::string server = sftpServerPath();
  if (server.empty()) GTEST_SKIP() << "OpenSSH sftp-server not installed";
  PipePeer peer({server});
  ASSERT_TRUE(peer.started());
  sftp::Client c(peer, 10s);
  Status s = c.init(10s);
  ASSERT_TRUE(s.ok()) << s.error().Message;
  // Requests work afterwards: the root directory can be opened and closed.
  auto h = c.openDir("/");
  ASSERT_TRUE(h.ok()) << h.error().Message;
  EXPECT_TRUE(c.close(*h).ok());
  auto missing = c.openDir("/no/such/dir/here");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message.find("SSH_FX_NO_SUCH_FILE"), std::string::npos) << missing.error().Message;
}

TEST(SftpClient, VersionExchangeErrors) {
  const std::string prefix = "error receiving version packet from server: ";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"version 2", responder("\\000\\000\\000\\005\\002\\000\\000\\000\\002"),
       prefix + "sftp: unexpected server version: want 3, got 2"},
      {"status first", responder("\\000\\000\\000\\005\\145\\000\\000\\000\\001"),
       prefix + "sftp: unexpected packet: want SSH_FXP_VERSION, got SSH_FXP_STATUS"},
      {"unnamed type", responder("\\000\\000\\000\\001\\077"),
       prefix + "sftp: unexpected packet: want SSH_FXP_VERSION, got unknown"},
      {"too long", responder("\\000\\004\\000\\001\\002"), prefix + "packet too long"},
      {"zero length", responder("\\000\\000\\000\\000"), prefix + "packet too short"},
      {"shorter than the version", responder("\\000\\000\\000\\003\\002\\000\\000"), prefix + "packet too short"},
      {"eof before reply", {"/bin/sh", "-c", "head -c 9 >/dev/null"},
       prefix + "server unexpectedly closed connection: unexpected EOF"},
      {"eof inside reply", responder("\\000\\000\\000\\005\\002\\000"),
       prefix + "timed out waiting for the server"},
  };
  for (const auto& c : cases) {
    PipePeer peer(c.argv);
    ASSERT_TRUE(peer.started());
    sftp::Client client(peer, 2s);
    Status s = client.init(2s);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message, c.want) << c.name;
    EXPECT_FALSE(client.alive()) << c.name;
  }
}

TEST(SftpClient, ExactMaximumPacketIsAccepted) {
  // 262144 bytes: a version packet padded with one extension pair.
  std::string script =
      "head -c 9 >/dev/null; printf '\\000\\004\\000\\000\\002\\000\\000\\000\\003\\000\\000\\000\\001x'; "
      "printf '\\000\\003\\377\\366'; head -c 262134 /dev/zero; sleep 5";
  PipePeer peer({"/bin/sh", "-c", script});
  sftp::Client c(peer, 5s);
  Status s = c.init(5s);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message);
}

// A stream whose writes fail, as a channel does once the server has gone.
class BrokenStream : public ByteStream {
 public:
  Result<size_t> read(char*, size_t, std::chrono::milliseconds) override { return size_t{0}; }
  Status write(std::string_view) override { return Error{"Socket error: disconnected"}; }
};

TEST(SftpClient, SendFailureNamesTheStep) {
  BrokenStream broken;
  sftp::Client c(broken, 2s);
  Status s = c.init(2s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message, "error sending init packet to server: failed to send packet: Socket error: disconnected");
}

// After the handshake, a malformed packet or a reply nobody asked for ends
// the session for the pending request and for every later one.
TEST(SftpClient, BrokenSessionFailsEveryRequest) {
  const std::string version = "\\000\\000\\000\\005\\002\\000\\000\\000\\003";
  struct Case {
    const char* name;
    std::string after;
  } cases[] = {
      {"zero length", "\\000\\000\\000\\000"},
      {"too long", "\\000\\004\\000\\001\\145"},
      {"unknown request number", "\\000\\000\\000\\011\\145\\000\\000\\000\\143\\000\\000\\000\\000"},
      {"end of stream", ""},
  };
  for (const auto& c : cases) {
    // Answers INIT, then reads one request and sends the broken reply.
    PipePeer peer({"/bin/sh", "-c",
                   "head -c 9 >/dev/null; printf '" + version + "'; head -c 1 >/dev/null; printf '" + c.after + "'"});
    sftp::Client client(peer, 2s);
    ASSERT_TRUE(client.init(2s).ok()) << c.name;
    auto r = client.openDir("/");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message, "connection lost") << c.name;
    EXPECT_FALSE(client.alive()) << c.name;
    auto later = client.stat("/");
    ASSERT_FALSE(later.ok()) << c.name;
    EXPECT_EQ(later.error().Message, "connection lost") << c.name;
  }
}

TEST(SftpClient, SilentServerHitsTheIdleLimit) {
  PipePeer peer({"/bin/sh", "-c",
                 "head -c 9 >/dev/null; printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'; sleep 10"});
  sftp::Client c(peer, 300ms);
  ASSERT_TRUE(c.init(2s).ok());
  auto r = c.stat("/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message, "connection lost");
}

TEST(SftpAttrs, ParsedByFlags) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok, hasSize;
    uint64_t size;
    bool hasPerm;
    uint32_t perm;
  } cases[] = {
      {"nothing", std::string("\0\0\0\0", 4), true, false, 0, false, 0},
      {"size only", std::string("\0\0\0\1\0\0\0\1\0\0\0\2", 12), true, true, (1ull << 32) + 2, false, 0},
      {"perm only", std::string("\0\0\0\4\0\0\101\355", 8), true, false, 0, true, 040755},
      {"all", std::string("\x80\0\0\x0f" "\0\0\0\0\0\0\0\7" "\0\0\0\1\0\0\0\2" "\0\0\201\244" "\0\0\0\3\0\0\0\4"
                          "\0\0\0\1" "\0\0\0\1a" "\0\0\0\0", 45),
       true, true, 7, true, 0100644},
      {"cut size", std::string("\0\0\0\1\0\0\0", 7), false, false, 0, false, 0},
      {"cut extension", std::string("\x80\0\0\0\0\0\0\2\0\0\0\1a", 13), false, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    std::string_view in = c.bytes;
    sftp::Attrs a;
    ASSERT_EQ(sftp::parseAttrs(in, a), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_TRUE(in.empty()) << c.name;
    EXPECT_EQ(a.HasSize, c.hasSize) << c.name;
    EXPECT_EQ(a.Size, c.size) << c.name;
    EXPECT_EQ(a.HasPermissions, c.hasPerm) << c.name;
    EXPECT_EQ(a.Permissions, c.perm) << c.name;
  }
}

namespace {

// A server that answers every STAT, and every CLOSE only when asked to:
// held replies go out just before the next STAT reply.
struct CloseHolder {
  bool answerCloses = false;
  std::string held;
  FakeSftpServer server{[this](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
    if (type == static_cast<uint8_t>(sftp::Fxp::Close)) {
      if (answerCloses) held += FakeSftpServer::status(id, sftp::kFxOk);
      return std::nullopt;
    }
    std::string reply = held + FakeSftpServer::attrs(id, 7, 0100644);
    held.clear();
    return reply;
  }};
};

}  // namespace

TEST(SftpClient, LateCloseRepliesAreDropped) {
  CloseHolder h;
  h.answerCloses = true;
  sftp::Client c(h.server, 2s);
  ASSERT_TRUE(c.init(2s).ok());
  for (int i = 0; i < 1000; ++i) c.closeUnawaited("h");
  EXPECT_EQ(c.pending(), 1000u);
  auto a = c.stat("/x");
  ASSERT_TRUE(a.ok()) << a.error().Message;
  EXPECT_EQ(a->Size, 7u);
  EXPECT_EQ(c.pending(), 0u);
  EXPECT_TRUE(c.alive());
}

TEST(SftpClient, UnansweredClosesAreBounded) {
  CloseHolder h;
  sftp::Client c(h.server, 2s);
  ASSERT_TRUE(c.init(2s).ok());
  for (size_t i = 0; i < sftp::Client::kMaxUnawaited; ++i) c.closeUnawaited("h");
  ASSERT_TRUE(c.stat("/x").ok());
  EXPECT_TRUE(c.alive());
  EXPECT_EQ(c.pending(), sftp::Client::kMaxUnawaited);
  // One more than the table holds: the session ends like a broken stream.
  c.closeUnawaited("h");
  EXPECT_FALSE(c.alive());
  auto later = c.stat("/x");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message, "connection lost");
}

TEST(SftpClient, UnansweredClosesCostNothingPerReply) {
  // Each reply is looked up in constant time, not against every close left
  // unanswered: with 60,000 of them, requests cost what they cost without.
  auto timeCalls = [](sftp::Client& c) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) EXPECT_TRUE(c.stat("/x").ok());
    return std::chrono::steady_clock::now() - start;
  };
  CloseHolder plain, loaded;
  sftp::Client a(plain.server, 2s), b(loaded.server, 2s);
  ASSERT_TRUE(a.init(2s).ok());
  ASSERT_TRUE(b.init(2s).ok());
  for (int i = 0; i < 60000; ++i) b.closeUnawaited("h");
  auto base = timeCalls(a);
  auto withCloses = timeCalls(b);
  EXPECT_TRUE(b.alive());
  using ms = std::chrono::milliseconds;
  EXPECT_LT(withCloses, 3 * base + ms(50)) << std::chrono::duration_cast<ms>(base).count() << " ms without, "
                                           << std::chrono::duration_cast<ms>(withCloses).count() << " ms with";
}

TEST(SftpClient, HandleLongerThan256BytesEndsTheSession) {
  for (size_t len : {1u, 256u, 257u, 200000u}) {
    FakeSftpServer server([len](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
      if (type == static_cast<uint8_t>(sftp::Fxp::Open) || type == static_cast<uint8_t>(sftp::Fxp::Opendir))
        return FakeSftpServer::handle(id, std::string(len, 'h'));
      if (type == static_cast<uint8_t>(sftp::Fxp::Stat)) return FakeSftpServer::attrs(id, 7, 0100644);
      return FakeSftpServer::status(id, sftp::kFxOk);
    });
    sftp::Client c(server, 2s);
    ASSERT_TRUE(c.init(2s).ok());
    auto h = c.openDir("/d");
    // Given back first: the same value again is no repeat.
    if (h.ok()) {
      EXPECT_TRUE(c.close(*h).ok());
    }
    auto f = c.openForReadAndStat("/f");
    if (len <= sftp::kMaxHandle) {
      ASSERT_TRUE(h.ok()) << len;
      EXPECT_EQ(h->size(), len);
      EXPECT_FALSE(f.OpenError) << len;
      EXPECT_TRUE(c.alive());
      continue;
    }
    ASSERT_FALSE(h.ok()) << len;
    EXPECT_EQ(h.error().Message,
              "sftp: the server sent a handle of " + std::to_string(len) + " bytes, longer than 256");
    EXPECT_FALSE(c.alive());
    ASSERT_TRUE(f.OpenError);
    EXPECT_EQ(f.OpenError->Message, "connection lost");
    EXPECT_EQ(server.requests(sftp::Fxp::Open), 0u) << "nothing more is sent";
  }
}

// A server that gives every open the same handle: a second open while the
// first is held, or answered after a close that went out behind it, breaks
// the promise, and both opens are marked; once given back and only then
// asked again, the same value is the server's to reuse.
TEST(SftpClient, RepeatedHandlesAreCaught) {
  FakeSftpServer server([](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
    if (type == static_cast<uint8_t>(sftp::Fxp::Open) || type == static_cast<uint8_t>(sftp::Fxp::Opendir))
      return FakeSftpServer::handle(id, "1");
    return FakeSftpServer::status(id, sftp::kFxOk);
  });
  sftp::Client c(server, 2s);
  ASSERT_TRUE(c.init(2s).ok());
  auto take = [&](uint32_t id) {
    auto r = c.receive();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->Id, id);
    return c.handleOf(*r);
  };

  // Held, then given back, then the same value again: sound.
  uint32_t a = c.queueOpen("/a");
  ASSERT_TRUE(take(a).ok());
  c.closeUnawaited("1");
  uint32_t b = c.queueOpenDir("/b");
  ASSERT_TRUE(take(b).ok());
  EXPECT_FALSE(c.handlesRepeated());

  // Asked while /b holds it.
  uint32_t d = c.queueOpen("/d");
  auto dh = take(d);
  ASSERT_FALSE(dh.ok());
  EXPECT_EQ(dh.error().Message, sftp::kRepeatedHandle);
  EXPECT_TRUE(c.handleRepeated(b));
  EXPECT_TRUE(c.handleRepeated(d));
  EXPECT_FALSE(c.handleRepeated(a));

  // Given back by a close sent after the next open: the server may have
  // handled the open first.
  FakeSftpServer server2([](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
    if (type == static_cast<uint8_t>(sftp::Fxp::Open)) return FakeSftpServer::handle(id, "1");
    return FakeSftpServer::status(id, sftp::kFxOk);
  });
  sftp::Client late(server2, 2s);
  ASSERT_TRUE(late.init(2s).ok());
  uint32_t e = late.queueOpen("/e");
  auto er = late.receive();
  ASSERT_TRUE(er.ok());
  ASSERT_TRUE(late.handleOf(*er).ok());
  uint32_t f = late.queueOpen("/f");
  EXPECT_TRUE(late.opensOutBefore(late.nextId()));
  late.closeUnawaited("1");
  auto fr = late.receive();
  ASSERT_TRUE(fr.ok());
  EXPECT_EQ(fr->Id, f);
  EXPECT_FALSE(late.handleOf(*fr).ok());
  EXPECT_TRUE(late.handleRepeated(e));
  EXPECT_FALSE(late.opensOutBefore(late.nextId()));
}

namespace {

// Hands out at most `step` bytes a read: replies cut anywhere, as an SSH
// channel cuts them at its packets.
class Chopped : public ByteStream {
 public:
  Chopped(ByteStream& inner, size_t step) : inner_(inner), step_(step) {}
  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds t) override {
    return inner_.read(buf, std::min(cap, step_), t);
  }
  Status write(std::string_view data) override { return inner_.write(data); }

 private:
  ByteStream& inner_;
  size_t step_;
};

}  // namespace

TEST(SftpClient, RepliesCutAnywhereArriveWhole) {
  std::string block(40000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
    FakeSftpServer server([&](uint8_t type, uint32_t id, std::string_view) -> std::optional<std::string> {
      if (type == static_cast<uint8_t>(sftp::Fxp::Read)) return FakeSftpServer::data(id, block);
      return FakeSftpServer::attrs(id, id * 1000, 0100644);
    });
    Chopped stream(server, step);
    sftp::Client c(stream, 2s);
    ASSERT_TRUE(c.init(2s).ok());
    // Several replies at once, small ones around a long one.
    std::map<uint32_t, bool> isRead;
    for (int round = 0; round < 3; ++round) {
      isRead[c.queue(sftp::Fxp::Stat, std::string("\0\0\0\1x", 5))] = false;
      isRead[c.queueRead("h", 0, 40000)] = true;
      isRead[c.queue(sftp::Fxp::Stat, std::string("\0\0\0\1y", 5))] = false;
    }
    ASSERT_TRUE(c.flush().ok());
    for (size_t n = 0; n < isRead.size(); ++n) {
      auto r = c.receive();
      ASSERT_TRUE(r.ok()) << step << ": " << r.error().Message;
      ASSERT_TRUE(isRead.count(r->Id));
      std::string_view body = r->Body;
      if (isRead[r->Id]) {
        std::string_view data;
        ASSERT_TRUE(sftp::getString(body, data));
        EXPECT_TRUE(data == block) << step;
      } else {
        sftp::Attrs a;
        ASSERT_TRUE(sftp::parseAttrs(body, a));
        EXPECT_EQ(a.Size, r->Id * 1000u) << step;
      }
    }
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_TRUE(c.alive());
  }
}
