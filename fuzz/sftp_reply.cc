// The SFTP client reading a server's replies: the input is the whole byte
// stream from the server, served in pieces. init(), then the requests the
// mirror makes: a directory listing, STAT, OPEN with STAT, a batch of
// READs answered in any order, and listings side by side.
#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "sftp/client.h"
#include "sftp/wire.h"

using namespace std::chrono_literals;

namespace {

// The server's side of the stream: the input, at most `step` bytes per
// read, then end of stream. Writes are checked to be whole requests.
class ScriptedServer : public ByteStream {
 public:
  ScriptedServer(std::string_view script, size_t step) : script_(script), step_(step) {}

  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds) override {
    FUZZ_CHECK(cap > 0);
    size_t n = std::min({cap, step_, script_.size()});
    std::copy_n(script_.data(), n, buf);
    script_.remove_prefix(n);
    return n;
  }

  Status write(std::string_view data) override {
    FUZZ_CHECK(!data.empty());
    while (!data.empty()) {
      uint32_t len = 0;
      FUZZ_CHECK(sftp::getU32(data, len) && len >= 5 && data.size() >= len);
      auto type = static_cast<uint8_t>(data[0]);
      if (type != static_cast<uint8_t>(sftp::Fxp::Init)) {
        uint32_t id = sftp::loadU32(data.data() + 1);
        FUZZ_CHECK(id == lastId_ + 1);  // numbered from 1, in order
        lastId_ = id;
      }
      data.remove_prefix(len);
    }
    return okStatus();
  }

 private:
  std::string_view script_;
  size_t step_;
  uint32_t lastId_ = 0;
};

void checkLost(const Error& e, const sftp::Client& c) {
  if (!c.alive()) FUZZ_CHECK(e.Message == sftp::kConnectionLost);
}

void checkAttrs(std::string_view in) {
  uint32_t flags = 0;
  std::string_view peek = in;
  bool haveFlags = sftp::getU32(peek, flags);
  sftp::Attrs a;
  std::string_view rest = in;
  bool ok = sftp::parseAttrs(rest, a);
  FUZZ_CHECK(!ok || haveFlags);
  if (!ok) {
    FUZZ_CHECK(rest.size() <= in.size());
    return;
  }
  FUZZ_CHECK(a.HasSize == bool(flags & sftp::kAttrSize));
  FUZZ_CHECK(a.HasPermissions == bool(flags & sftp::kAttrPermissions));
  size_t fixed = 4 + (flags & sftp::kAttrSize ? 8 : 0) + (flags & sftp::kAttrUidGid ? 8 : 0) +
                 (flags & sftp::kAttrPermissions ? 4 : 0) + (flags & sftp::kAttrAcModTime ? 8 : 0) +
                 (flags & sftp::kAttrExtended ? 4 : 0);
  FUZZ_CHECK(in.size() - rest.size() >= fixed);
  FUZZ_CHECK(rest.data() == in.data() + (in.size() - rest.size()));
  if (a.HasSize) FUZZ_CHECK(a.Size == (uint64_t{sftp::loadU32(in.data() + 4)} << 32 | sftp::loadU32(in.data() + 8)));
}

void session(std::string_view script, size_t step) {
  ScriptedServer server(script, step);
  sftp::Client c(server, 1s);
  Status s = c.init(1s);
  if (!s.ok()) {
    FUZZ_CHECK(!c.alive());
    FUZZ_CHECK(s.error().Message.starts_with("error receiving version packet from server: "));
    return;
  }

  auto dir = c.openDir("/pub");
  if (dir.ok()) {
    std::vector<sftp::NameEntry> entries;
    for (int i = 0; i < 8; ++i) {
      bool eof = false;
      size_t had = entries.size();
      Status r = c.readDir(*dir, entries, eof);
      if (!r.ok()) {
        checkLost(r.error(), c);
        FUZZ_CHECK(!eof);
        break;
      }
      if (eof) {
        FUZZ_CHECK(entries.size() == had);
        break;
      }
    }
    c.closeUnawaited(*dir);
  } else {
    checkLost(dir.error(), c);
  }

  auto st = c.stat("/pub/a.gz");
  if (!st.ok()) checkLost(st.error(), c);

  auto os = c.openForReadAndStat("/pub/b");
  // A session that ends midway fails the STAT at least (the OPEN may have
  // been answered before).
  if (!c.alive()) FUZZ_CHECK(os.StatError.has_value());
  if (os.OpenError) FUZZ_CHECK(os.Handle.empty());

  // Reads in flight; each reply matches one of them, each at most once.
  std::string handle = os.Handle.empty() ? std::string("h") : os.Handle;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 4; ++i) ids.push_back(c.queueRead(handle, uint64_t{i} * sftp::kBlockSize, sftp::kBlockSize));
  if (c.flush().ok()) {
    FUZZ_CHECK(c.pending() >= ids.size());
    while (c.pending() > 0) {
      size_t before = c.pending();
      auto r = c.receive();
      if (!r.ok()) {
        checkLost(r.error(), c);
        break;
      }
      FUZZ_CHECK(c.pending() < before);  // less by two if a CLOSE reply was dropped
      auto it = std::find(ids.begin(), ids.end(), r->Id);
      FUZZ_CHECK(it != ids.end());
      ids.erase(it);
      if (r->Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
        FUZZ_CHECK(!sftp::statusError(r->Body).Message.empty());
      }
    }
  }
  // Listings side by side, as the walk reads folders ahead: each reply
  // moves its own listing on, whatever order they come in.
  struct Listing {
    uint32_t Req;
    std::string Handle;
    bool Done = false;
  };
  std::vector<Listing> ls;
  for (int i = 0; i < 3; ++i) ls.push_back({c.queueOpenDir("/pub/d" + std::to_string(i)), {}});
  for (int steps = 0; steps < 16 && c.alive(); ++steps) {
    auto open = std::find_if(ls.begin(), ls.end(), [](const Listing& l) { return !l.Done; });
    if (open == ls.end()) break;
    auto r = c.receive();  // sends what is queued before it waits
    if (!r.ok()) {
      checkLost(r.error(), c);
      break;
    }
    auto it = std::find_if(ls.begin(), ls.end(), [&](const Listing& l) { return !l.Done && l.Req == r->Id; });
    FUZZ_CHECK(it != ls.end());
    if (it->Handle.empty()) {
      auto h = c.handleOf(*r);
      if (!h.ok()) {
        it->Done = true;
        continue;
      }
      FUZZ_CHECK(h->size() <= sftp::kMaxHandle);
      it->Handle = *h;
    } else {
      std::vector<sftp::NameEntry> names;
      bool eof = false;
      Status n = c.namesOf(*r, names, eof);
      FUZZ_CHECK(!(eof && !names.empty()));
      if (!n.ok() || eof) {
        FUZZ_CHECK(!(eof && !n.ok()));
        c.closeUnawaited(it->Handle);
        it->Done = true;
        continue;
      }
    }
    it->Req = c.queueReadDir(it->Handle);
  }

  if (!c.alive()) {
    FUZZ_CHECK(c.pending() == 0);
    auto later = c.stat("/");
    FUZZ_CHECK(!later.ok() && later.error().Message == sftp::kConnectionLost);
  }
}

}  // namespace

// Input: a read size, then the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor cur(data, size);
  size_t step = cur.byte();
  std::string_view script = cur.rest();
  session(script, step == 0 ? size_t{1} << 20 : step);

  checkAttrs(script);
  FUZZ_CHECK(!sftp::statusError(script).Message.empty());
  uint32_t code = sftp::statusCode(script);
  if (script.size() < 4) FUZZ_CHECK(code == sftp::kFxBadMessage);
  return 0;
}
