// Not tests: the in-process SFTP server of fake_server.h.
#include <cstring>

#include "sftp/fake_server.h"
#include "sftp/wire.h"

using namespace sftp;

namespace {

std::string packet(Fxp type, uint32_t id, std::string_view body) {
  std::string p;
  putU32(p, static_cast<uint32_t>(body.size() + 5));
  putU8(p, static_cast<uint8_t>(type));
  putU32(p, id);
  p.append(body);
  return p;
}

}  // namespace

Result<size_t> FakeSftpServer::read(char* buf, size_t cap, std::chrono::milliseconds) {
  if (outBegin_ == out_.size()) return Error{"timed out waiting for the server"};
  size_t n = std::min(cap, out_.size() - outBegin_);
  std::memcpy(buf, out_.data() + outBegin_, n);
  outBegin_ += n;
  if (outBegin_ == out_.size()) {
    out_.clear();
    outBegin_ = 0;
  }
  return n;
}

Status FakeSftpServer::write(std::string_view data) {
  in_.append(data);
  size_t pos = 0;
  while (in_.size() - pos >= 4) {
    uint32_t len = loadU32(in_.data() + pos);
    if (in_.size() - pos - 4 < len) break;
    std::string_view body(in_.data() + pos + 4, len);
    pos += 4 + size_t{len};
    if (!initDone_) {
      initDone_ = true;
      std::string v;
      putU32(v, 5);
      putU8(v, static_cast<uint8_t>(Fxp::Version));
      putU32(v, kVersion);
      out_ += v;
      continue;
    }
    if (body.size() < 5) return Error{"fake server: short request"};
    uint8_t type = static_cast<uint8_t>(body[0]);
    uint32_t id = loadU32(body.data() + 1);
    ++counts_[type];
    ++total_;
    if (auto reply = handler_(type, id, body.substr(5))) out_ += *reply;
  }
  in_.erase(0, pos);
  return okStatus();
}

size_t FakeSftpServer::requests(Fxp type) const { return counts_[static_cast<uint8_t>(type)]; }

std::string FakeSftpServer::status(uint32_t id, uint32_t code) {
  std::string b;
  putU32(b, code);
  putString(b, "");
  putString(b, "");
  return packet(Fxp::Status, id, b);
}

std::string FakeSftpServer::handle(uint32_t id, std::string_view h) {
  std::string b;
  putString(b, h);
  return packet(Fxp::Handle, id, b);
}

std::string FakeSftpServer::data(uint32_t id, std::string_view bytes) {
  std::string b;
  putString(b, bytes);
  return packet(Fxp::Data, id, b);
}

std::string FakeSftpServer::attrs(uint32_t id, uint64_t size, uint32_t permissions) {
  std::string b;
  putU32(b, kAttrSize | kAttrPermissions);
  putU64(b, size);
  putU32(b, permissions);
  return packet(Fxp::Attrs, id, b);
}

std::string FakeSftpServer::names(uint32_t id, const std::vector<Name>& entries) {
  std::string b;
  putU32(b, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    putString(b, e.Name);
    putString(b, e.Name);  // long name, unused
    putU32(b, kAttrSize | kAttrPermissions);
    putU64(b, e.Size);
    putU32(b, e.Permissions);
  }
  return packet(Fxp::Name, id, b);
}
