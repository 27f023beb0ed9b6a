// For tests: an SFTP server inside the test process, as a byte stream. It
// answers INIT with version 3 and hands every later request to a handler,
// which returns the reply packet or nothing (the request then stays
// unanswered). A read with no reply waiting fails at once, as if the idle
// limit had passed, so hostile servers can be played fast and exactly.
// Switches (`With`) make it break what a client reading ahead may rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/protocol.h"
#include "sftp/stream.h"

class FakeSftpServer : public ByteStream {
 public:
  using Handler = std::function<std::optional<std::string>(uint8_t type, uint32_t id, std::string_view body)>;
  explicit FakeSftpServer(Handler h) : handler_(std::move(h)) {}

  struct Switches {
    // The handle the client sees for the n-th one handed out (from 0), for
    // a server that repeats them. The handler's own stay apart behind it: a
    // request naming a handle goes to the latest one given that name, as
    // with a server whose table the repeat overwrote.
    std::function<std::string(size_t n)> HandleName;
    // Replies are held until the client waits with none to read, then
    // released in the order this leaves them in.
    std::function<void(std::vector<std::string>& replies)> Order;
    // The session ends at the first request this is true for (its type and
    // the bytes after its number): it and all later ones go unanswered, and
    // once the replies before are read the stream ends.
    std::function<bool(uint8_t type, std::string_view body)> EndAt;
    // Every read waits this long first.
    std::chrono::microseconds Delay{0};
  };
  Switches With;

  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds timeout) override;
  Status write(std::string_view data) override;
  bool readable() override { return outBegin_ < out_.size(); }
  // What its own buffers hold: requests not yet answered, replies not yet read.
  size_t bufferBytes() const { return in_.capacity() + out_.capacity(); }

  // Every request after INIT, by type.
  size_t requests(sftp::Fxp type) const;
  size_t requests() const { return total_; }

  // Reply packets.
  static std::string status(uint32_t id, uint32_t code, std::string_view message = "");
  static std::string handle(uint32_t id, std::string_view h);
  static std::string data(uint32_t id, std::string_view bytes);
  static std::string attrs(uint32_t id, uint64_t size, uint32_t permissions);
  struct Name {
    std::string Name;
    uint64_t Size = 0;
    uint32_t Permissions = 0100644;
  };
  static std::string names(uint32_t id, const std::vector<Name>& entries);

 private:
  void reply(std::string packet);
  std::string requestFor(uint8_t type, std::string_view body);

  Handler handler_;
  std::string in_, out_;
  std::vector<std::string> held_;
  std::map<std::string, std::string> aliases_;  // the handle shown -> the handler's
  size_t handed_ = 0;
  bool ended_ = false;
  size_t outBegin_ = 0;
  bool initDone_ = false;
  size_t counts_[256] = {};
  size_t total_ = 0;
};
