/*
 * Speaks SFTP over a byte stream, with several requests allowed in flight. The queue calls append
 * packets to out_ and note their numbers in pending_, flush sends them in one write, and receive
 * reads one packet at a time into buf_ and matches it to its request by number. The version
 * exchange has to come first. A broken stream or a reply that fits no request ends the session,
 * after which flush and receive only fail. Handles are tracked from open to close, so that one the
 * server gives out twice is noticed.
 */
#include "sftp/client.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "sftp/wire.h"

namespace sftp {

namespace {

// Has to hold a length field and the longest packet let through, 4 + kMaxPacket bytes, since fill
// gathers a whole packet here.
constexpr size_t kBufSize = Client::kBufferBytes;

using Clock = std::chrono::steady_clock;

const char* statusName(uint32_t code) {
  switch (code) {
    case kFxOk: return "SSH_FX_OK";
    case kFxEof: return "SSH_FX_EOF";
    case kFxNoSuchFile: return "SSH_FX_NO_SUCH_FILE";
    case kFxPermissionDenied: return "SSH_FX_PERMISSION_DENIED";
    case kFxFailure: return "SSH_FX_FAILURE";
    case kFxBadMessage: return "SSH_FX_BAD_MESSAGE";
    case kFxNoConnection: return "SSH_FX_NO_CONNECTION";
    case kFxConnectionLost: return "SSH_FX_CONNECTION_LOST";
    case kFxOpUnsupported: return "SSH_FX_OP_UNSUPPORTED";
  }
  return "unknown status";
}

Error badReply(const Reply& r, std::string_view want) {
  return Error{"sftp: unexpected reply " + fxpName(r.Type) + " to " + std::string(want)};
}

}  // namespace

// Takes one attribute block off the front of `in` and leaves the rest, which is how namesOf steps
// from entry to entry. Fields come in a fixed order, each present only if its flag is set;
// unwanted ones are still read past, or the next entry would start at the wrong byte. On false,
// both arguments may be half changed.
bool parseAttrs(std::string_view& in, Attrs& a) {
  uint32_t flags;
  if (!getU32(in, flags)) return false;
  a = Attrs{};
  if (flags & kAttrSize) {
    if (!getU64(in, a.Size)) return false;
    a.HasSize = true;
  }
  uint32_t skip;
  if (flags & kAttrUidGid) {
    if (!getU32(in, skip) || !getU32(in, skip)) return false;
  }
  if (flags & kAttrPermissions) {
    if (!getU32(in, a.Permissions)) return false;
    a.HasPermissions = true;
  }
  if (flags & kAttrAcModTime) {
    if (!getU32(in, skip) || !getU32(in, skip)) return false;
  }
  if (flags & kAttrExtended) {
    uint32_t count;
    if (!getU32(in, count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view t, d;
      if (!getString(in, t) || !getString(in, d)) return false;
    }
  }
  return true;
}

// A body too short to hold a code counts as a bad message, so it cannot pass for success or for
// the end of a listing.
uint32_t statusCode(std::string_view body) {
  uint32_t code;
  if (!getU32(body, code)) return kFxBadMessage;
  return code;
}

Error statusError(std::string_view body) {
  uint32_t code;
  if (!getU32(body, code)) return Error{"sftp: malformed status reply"};
  std::string_view msg;
  std::string text = "sftp: ";
  if (getString(body, msg) && !msg.empty()) {
    text += shownServerText(msg);
    text += " (";
    text += statusName(code);
    text += ")";
  } else {
    text += statusName(code);
  }
  return Error{std::move(text)};
}

Client::Client(ByteStream& stream, std::chrono::milliseconds idle)
    : stream_(stream), idle_(idle), buf_(new char[kBufSize]) {}

// Ends the session for good and forgets all requests, sent or not. It returns the error, so that a
// caller can end the session and report it in one statement.
Error Client::die() {
  dead_ = true;
  pending_.clear();
  unawaited_.clear();
  out_.clear();
  opening_.clear();
  return Error{kConnectionLost};
}

// Reads towards the end of the length field or, once that is in, of the packet. One call may bring
// less, so callers loop. It must not be called with a whole packet buffered, as `want` would then
// be 0.
Result<size_t> Client::fill(std::chrono::milliseconds timeout) {
  // Asking for more than this packet would leave the start of the next one
  // behind it, to be moved to the front later: the one copy per byte (from
  // the stream to here) becomes two. The caller has checked the length.
  size_t want = end_ < 4 ? 4 - end_ : 4 + size_t{loadU32(buf_.get())} - end_;
  auto n = stream_.read(buf_.get() + end_, want, timeout);
  if (n.ok()) end_ += *n;
  return n;
}

Status Client::init(std::chrono::milliseconds limit) {
  if (auto s = sendInit(); !s.ok()) return s;
  return receiveVersion(limit);
}

Status Client::sendInit() {
  std::string pkt;
  // The length counts the type byte and the four version bytes. This packet carries no request
  // number, so queue cannot build it.
  putU32(pkt, 5);
  putU8(pkt, static_cast<uint8_t>(Fxp::Init));
  putU32(pkt, kVersion);
  if (auto w = stream_.write(pkt); !w.ok()) {
    dead_ = true;
    return Error{"error sending init packet to server: failed to send packet: " + w.error().Message};
  }
  return okStatus();
}

Status Client::receiveVersion(std::chrono::milliseconds limit) {
  // One deadline covers the whole reply: each read gets only the time still left, so bytes
  // trickling in cannot stretch the wait.
  auto deadline = Clock::now() + limit;
  auto recvError = [this](std::string cause) {
    dead_ = true;
    return Error{"error receiving version packet from server: " + cause};
  };
  // Waits until `need` bytes are buffered.
  auto want = [&](size_t need) -> Status {
    while (end_ < need) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error{"timed out waiting for the server"};
      auto n = fill(left);
      if (!n.ok()) return n.error();
      if (*n == 0) return Error{"server unexpectedly closed connection: unexpected EOF"};
    }
    return okStatus();
  };
  if (auto s = want(4); !s.ok()) return recvError(s.error().Message);
  uint32_t len = loadU32(buf_.get());
  if (len > kMaxPacket) return recvError("packet too long");
  if (len == 0) return recvError("packet too short");
  if (auto s = want(4 + size_t{len}); !s.ok()) return recvError(s.error().Message);
  std::string_view body(buf_.get() + 4, len);
  // Frees the buffer for the next packet, but `body` still points into it: nothing may be read
  // from the stream until the checks below are done.
  end_ = 0;
  uint8_t type = static_cast<uint8_t>(body[0]);
  if (type != static_cast<uint8_t>(Fxp::Version))
    return recvError("sftp: unexpected packet: want " + fxpName(static_cast<uint8_t>(Fxp::Version)) + ", got " +
                     fxpName(type));
  body.remove_prefix(1);
  uint32_t version;
  if (!getU32(body, version)) return recvError("packet too short");
  if (version != kVersion)
    return recvError("sftp: unexpected server version: want " + std::to_string(kVersion) + ", got " +
                     std::to_string(version));
  return okStatus();  // extension pairs are ignored
}

// Appends a packet without sending it. The length adds 5 for the type and the number, so a body of
// 10 bytes is announced as 15. On a dead session a number still comes back, but nothing is pending
// under it; flush and receive report the loss.
uint32_t Client::queue(Fxp type, std::string_view body) {
  uint32_t id = nextId_++;
  putU32(out_, static_cast<uint32_t>(body.size() + 5));
  putU8(out_, static_cast<uint8_t>(type));
  putU32(out_, id);
  out_.append(body);
  if (!dead_) pending_.push_back({id, {}});
  return id;
}

Status Client::flush() {
  if (dead_) return Error{kConnectionLost};
  if (out_.empty()) return okStatus();
  auto now = Clock::now();
  // Requests from an earlier flush keep their own time, on which receive bases RoundTrip.
  for (Pending& p : pending_)
    if (p.Sent == Clock::time_point{}) p.Sent = now;
  Status w = stream_.write(out_);
  out_.clear();
  if (!w.ok()) return die();
  return okStatus();
}

// Returns the next awaited reply, whichever request it answers. Its Body points into buf_, so
// whatever is to outlast the next receive must be copied first.
Result<Reply> Client::receive() {
  for (;;) {
    if (dead_) return Error{kConnectionLost};
    if (end_ >= 4) {
      uint32_t len = loadU32(buf_.get());
      // Every reply carries a type and a request number.
      if (len == 0 || len > kMaxPacket || len < 5) return die();
      // fill never reads beyond the current packet, so end_ cannot pass this mark.
      if (end_ == 4 + size_t{len}) {
        const char* p = buf_.get() + 4;
        Reply r;
        r.Type = static_cast<uint8_t>(p[0]);
        r.Id = loadU32(p + 1);
        r.Body = std::string_view(p + 5, len - 5);
        end_ = 0;  // the next packet starts at the front; Body stays valid until then
        // Matched by number, not by place: replies may come in any order, and filling the gap with
        // the last entry below shuffles pending_ too.
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) { return q.Id == r.Id; });
        if (it != pending_.end()) {
          r.Arrived = Clock::now();
          if (it->Sent != Clock::time_point{}) r.RoundTrip = r.Arrived - it->Sent;
          *it = pending_.back();
          pending_.pop_back();
          if (!opening_.empty()) opening_.erase(r.Id);
          return r;
        }
        // A number that is neither awaited nor that of an unawaited close answers nothing we
        // asked, so the session ends.
        if (unawaited_.erase(r.Id) == 0) return die();
        continue;  // a close nobody waits for: dropped
      }
    }
    // Fails without ending the session. Replies to unawaited closes may still be on their way; a
    // later receive drops them.
    if (pending_.empty()) return Error{"sftp: no request pending"};
    // Never wait for replies while requests that may be what they answer
    // still sit here unsent.
    if (!out_.empty())
      if (auto f = flush(); !f.ok()) return f.error();
    // idle_ bounds each read, not the whole reply, so a large packet may take longer as long as
    // bytes keep coming.
    auto n = fill(idle_);
    if (!n.ok() || *n == 0) return die();
  }
}

// Needs pending_ to be empty: with another request out, its reply could come first and, bearing
// another number, would end the session. stat and readDir inherit this rule.
Result<Reply> Client::call(Fxp type, std::string_view body) {
  uint32_t id = queue(type, body);
  if (auto f = flush(); !f.ok()) return f.error();
  auto r = receive();
  if (r.ok() && r->Id != id) return die();
  return r;
}

// Copies the handle out of the reply and enters it in held_. If open 7 holds "h" and open 9 brings
// "h" again, both numbers go into repeated_ and 9 gets the error, while the holder from 7 still
// has it to close.
Result<std::string> Client::expectHandle(Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->Type == static_cast<uint8_t>(Fxp::Status)) return statusError(r->Body);
  if (r->Type != static_cast<uint8_t>(Fxp::Handle)) return badReply(*r, "open");
  std::string_view body = r->Body, h;
  if (!getString(body, h)) return Error{"sftp: malformed handle reply"};
  if (h.size() > kMaxHandle) {
    // The server holds a handle we cannot send back: nothing more on this
    // session is sound.
    (void)die();
    return Error{"sftp: the server sent a handle of " + std::to_string(h.size()) + " bytes, longer than " +
                 std::to_string(kMaxHandle)};
  }
  std::string handle(h);
  uint32_t id = r->Id;
  bool repeated = false;
  if (auto held = held_.find(handle); held != held_.end()) {
    repeated_.insert(held->second);
    repeated = true;
  }
  // Given back, but by a CLOSE the server may have handled after this open.
  auto [from, to] = closed_.equal_range(handle);
  // Say open 5 gave this handle, open 10 went out, then CLOSE 12. If 10 now brings the same
  // handle, 12 > 10 makes both suspect. Had the CLOSE been number 8, queued before the open, the
  // reuse would be accepted.
  for (auto c = from; c != to; ++c)
    if (c->second.CloseId > id) {
      repeated_.insert(c->second.OpenId);
      repeated = true;
    }
  if (repeated) {
    // Neither holder's reads can be trusted; the one holding it closes it.
    repeated_.insert(id);
    return Error{kRepeatedHandle};
  }
  held_.emplace(handle, id);
  return handle;
}

// opening_ holds the opens still unanswered. Its first element is the oldest of them, which
// closing compares with the numbers of closes.
uint32_t Client::queueOpening(Fxp type, std::string_view body) {
  uint32_t id = queue(type, body);
  if (!dead_) opening_.insert(id);
  return id;
}

// Takes a handle out of held_ as its CLOSE is queued, and remembers it in closed_ if an older open
// is still unanswered. A handle that is not held is ignored.
void Client::closing(std::string_view handle, uint32_t closeId) {
  std::string h(handle);
  auto held = held_.find(h);
  if (held == held_.end()) return;
  uint32_t openId = held->second;
  held_.erase(held);
  // Needed only while an open sent before the close is out.
  if (opening_.empty() || *opening_.begin() > closeId) return;
  closed_.emplace(std::move(h), Closed{openId, closeId});
  if (closed_.size() < closedPruneAt_) return;
  // An entry whose CLOSE is older than every unanswered open can no longer matter, so it goes. The
  // next sweep waits until the map has doubled, which keeps sweeps rare: 100 entries left put it
  // at 200, and it is never below 64.
  uint32_t oldest = opening_.empty() ? UINT32_MAX : *opening_.begin();
  for (auto c = closed_.begin(); c != closed_.end();)
    c = c->second.CloseId < oldest ? closed_.erase(c) : std::next(c);
  closedPruneAt_ = std::max<size_t>(64, 2 * closed_.size());
}

// Follows the steps of call, with the same need for an empty pending_, but goes through
// queueOpening so that the open is tracked.
Result<std::string> Client::openDir(std::string_view path) {
  std::string body;
  putString(body, path);
  uint32_t id = queueOpening(Fxp::Opendir, body);
  if (auto f = flush(); !f.ok()) return f.error();
  auto r = receive();
  if (r.ok() && r->Id != id) return die();
  return expectHandle(std::move(r));
}

uint32_t Client::queueOpenDir(std::string_view path) {
  std::string body;
  putString(body, path);
  return queueOpening(Fxp::Opendir, body);
}

uint32_t Client::queueReadDir(std::string_view handle) {
  std::string body;
  putString(body, handle);
  return queue(Fxp::Readdir, body);
}

// Give each reply to this once: a second pass would find the handle already held and report it as
// repeated.
Result<std::string> Client::handleOf(const Reply& r) { return expectHandle(r); }

Status Client::readDir(std::string_view handle, std::vector<NameEntry>& out, bool& eof) {
  std::string body;
  putString(body, handle);
  auto r = call(Fxp::Readdir, body);
  if (!r.ok()) {
    eof = false;
    return r.error();
  }
  return namesOf(*r, out, eof);
}

// One reply carries part of a listing. Its end arrives as a status, which sets `eof` and is no
// error. Entries are appended to `out`, and those read before a malformed one stay there.
Status Client::namesOf(const Reply& r, std::vector<NameEntry>& out, bool& eof) {
  eof = false;
  if (r.Type == static_cast<uint8_t>(Fxp::Status)) {
    if (statusCode(r.Body) == kFxEof) {
      eof = true;
      return okStatus();
    }
    return statusError(r.Body);
  }
  if (r.Type != static_cast<uint8_t>(Fxp::Name)) return badReply(r, "readdir");
  std::string_view in = r.Body;
  uint32_t count;
  if (!getU32(in, count)) return Error{"sftp: malformed name reply"};
  // No space is reserved from `count`, which is the server's word: memory grows only with entries
  // actually parsed.
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, longname;
    NameEntry e;
    if (!getString(in, name) || !getString(in, longname) || !parseAttrs(in, e.Attributes))
      return Error{"sftp: malformed name reply"};
    e.Name.assign(name);
    out.push_back(std::move(e));
  }
  return okStatus();
}

Status Client::close(std::string_view handle) {
  std::string body;
  putString(body, handle);
  uint32_t id = queue(Fxp::Close, body);
  // Done before the flush, so the handle leaves held_ even if sending fails.
  closing(handle, id);
  if (auto f = flush(); !f.ok()) return f.error();
  auto r = receive();
  if (r.ok() && r->Id != id) return die();
  if (!r.ok()) return r.error();
  if (r->Type != static_cast<uint8_t>(Fxp::Status)) return badReply(*r, "close");
  if (statusCode(r->Body) != kFxOk) return statusError(r->Body);
  return okStatus();
}

std::string Client::openBody(std::string_view path) {
  std::string body;
  putString(body, path);
  putU32(body, kFxfRead);
  putU32(body, 0);  // no attributes
  return body;
}

Result<Attrs> Client::stat(std::string_view path) {
  std::string body;
  putString(body, path);
  return expectAttrs(call(Fxp::Stat, body));
}

// Like the other queue calls it sends nothing itself; receive flushes before it waits.
uint32_t Client::queueOpen(std::string_view path) { return queueOpening(Fxp::Open, openBody(path)); }

uint32_t Client::queueStat(std::string_view path) {
  std::string body;
  putString(body, path);
  return queue(Fxp::Stat, body);
}

Result<Attrs> Client::attrsOf(const Reply& r) { return expectAttrs(r); }

// Sends both requests in one write and takes the replies in either order, so the pair costs one
// round trip. No other request may be pending. Each half fails on its own: a handle can come back
// beside a StatError, and then still has to be closed.
Client::OpenAndStat Client::openForReadAndStat(std::string_view path) {
  OpenAndStat out;
  std::string statBody;
  putString(statBody, path);
  uint32_t openId = queueOpening(Fxp::Open, openBody(path));
  uint32_t statId = queue(Fxp::Stat, statBody);
  if (auto f = flush(); !f.ok()) {
    out.OpenError = out.StatError = f.error();
    return out;
  }
  for (int i = 0; i < 2; ++i) {
    auto r = receive();
    if (!r.ok()) {
      // An open already answered keeps its handle or its own error; only an unanswered one takes
      // on the session's.
      if (!out.OpenError && out.Handle.empty()) out.OpenError = r.error();
      out.StatError = r.error();
      return out;
    }
    if (r->Id == openId) {
      auto h = expectHandle(std::move(r));
      if (h.ok())
        out.Handle = std::move(h).value();
      else
        out.OpenError = h.error();
    } else if (r->Id == statId) {
      auto a = expectAttrs(std::move(r));
      if (a.ok())
        out.Attributes = *a;
      else
        out.StatError = a.error();
    } else {
      out.OpenError = out.StatError = die();
      return out;
    }
  }
  return out;
}

// Queues a CLOSE that leaves with the next flush. Its number moves from pending_ to unawaited_,
// where receive recognises the reply and drops it.
void Client::closeUnawaited(std::string_view handle) {
  std::string body;
  putString(body, handle);
  uint32_t id = queue(Fxp::Close, body);
  closing(handle, id);
  // On a dead session queue added no entry, so the pop_back below would have nothing of its own to
  // remove.
  if (dead_) return;
  pending_.pop_back();  // queue() put it there last
  // The set shrinks only as receive reads the replies, so at the limit the session is given up
  // rather than letting it grow.
  if (unawaited_.size() >= kMaxUnawaited) {
    (void)die();
    return;
  }
  unawaited_.insert(id);
}

Result<Attrs> Client::expectAttrs(Result<Reply> r) {
  if (!r.ok()) return r.error();
  if (r->Type == static_cast<uint8_t>(Fxp::Status)) return statusError(r->Body);
  if (r->Type != static_cast<uint8_t>(Fxp::Attrs)) return badReply(*r, "stat");
  std::string_view in = r->Body;
  Attrs a;
  if (!parseAttrs(in, a)) return Error{"sftp: malformed attributes reply"};
  return a;
}

uint32_t Client::queueRead(std::string_view handle, uint64_t offset, uint32_t len) {
  std::string body;
  // 16 is the handle's 4-byte length prefix, the 8-byte offset and the 4-byte read length, so the
  // body is allocated once.
  body.reserve(handle.size() + 16);
  putString(body, handle);
  putU64(body, offset);
  putU32(body, len);
  return queue(Fxp::Read, body);
}

}  // namespace sftp
