// Not tests: the in-process SFTP server of fake_server.h.
#include <cstring>
#include <thread>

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
  if (With.Delay.count() > 0) std::this_thread::sleep_for(With.Delay);
  if (outBegin_ == out_.size() && !held_.empty()) {
    With.Order(held_);
    for (auto& r : held_) out_ += r;
    held_.clear();
  }
  if (outBegin_ == out_.size()) {
    if (ended_) return size_t{0};
    return Error{"timed out waiting for the server"};
  }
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
    if (!ended_ && With.EndAt && With.EndAt(type, body.substr(5))) ended_ = true;
    if (ended_) continue;
    if (auto r = handler_(type, id, requestFor(type, body.substr(5)))) reply(std::move(*r));
  }
  in_.erase(0, pos);
  return okStatus();
}

std::string FakeSftpServer::requestFor(uint8_t type, std::string_view body) {
  auto t = static_cast<Fxp>(type);
  bool named = t == Fxp::Close || t == Fxp::Read || t == Fxp::Readdir;
  std::string_view rest = body, h;
  if (!With.HandleName || !named || !getString(rest, h)) return std::string(body);
  auto a = aliases_.find(std::string(h));
  if (a == aliases_.end()) return std::string(body);
  std::string out;
  putString(out, a->second);
  out.append(rest);
  return out;
}

void FakeSftpServer::reply(std::string packet) {
  if (With.HandleName && packet.size() > 9 && static_cast<uint8_t>(packet[4]) == static_cast<uint8_t>(Fxp::Handle)) {
    std::string_view b = std::string_view(packet).substr(9), own;
    if (getString(b, own)) {
      std::string shown = With.HandleName(handed_++);
      aliases_[shown] = std::string(own);
      packet = handle(loadU32(packet.data() + 5), shown);
    }
  }
  if (With.Order)
    held_.push_back(std::move(packet));
  else
    out_ += packet;
}

size_t FakeSftpServer::requests(Fxp type) const { return counts_[static_cast<uint8_t>(type)]; }

std::string FakeSftpServer::status(uint32_t id, uint32_t code, std::string_view message) {
  std::string b;
  putU32(b, code);
  putString(b, message);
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
