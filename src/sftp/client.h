// Our SFTP version 3 client over a byte stream. Requests are numbered from
// 1 and kept in a table until answered; replies may come in any order.
// A packet of length 0 or above the limit, a reply to a request that is not
// pending, a broken stream or a server silent for the idle limit while a
// request is pending ends the session: that request, every pending one and
// every later one fail with "connection lost".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sftp/protocol.h"
#include "sftp/stream.h"

namespace sftp {

struct Attrs {
  bool HasSize = false;
  uint64_t Size = 0;
  bool HasPermissions = false;
  uint32_t Permissions = 0;
};

// Consumes an attribute block; false if it is cut short.
bool parseAttrs(std::string_view& in, Attrs& a);

struct NameEntry {
  std::string Name;  // as the server sent it
  Attrs Attributes;
};

// One reply: its type, its request number, and the bytes after the number.
// Body points into the client's buffer and is valid until the next receive.
// Arrived: when receive() took it; RoundTrip: from the flush that sent its
// request to then.
struct Reply {
  uint8_t Type = 0;
  uint32_t Id = 0;
  std::string_view Body;
  std::chrono::steady_clock::time_point Arrived;
  std::chrono::nanoseconds RoundTrip{0};
};

// The text of a STATUS reply's body, e.g. "sftp: no such file (SSH_FX_NO_SUCH_FILE)".
Error statusError(std::string_view body);
// The code of a STATUS reply's body; kFxBadMessage if it is cut short.
uint32_t statusCode(std::string_view body);

inline constexpr char kConnectionLost[] = "connection lost";
// An OPEN or OPENDIR answered with a handle we still hold for another file.
inline constexpr char kRepeatedHandle[] = "sftp: the server gave a handle that is still open";

inline constexpr size_t kMaxNameReplyEntries = kMaxPacket / 12;

class Client {
 public:
  // The receive buffer, allocated once per session: one packet, its length
  // field and kMaxPacket. Reads ask for no more than the packet under way
  // still lacks, so a packet always starts at the front and nothing is ever
  // moved; the SSH channel keeps the rest of what arrived, unread, in
  // place, and its window open by itself, whatever the read size.
  static constexpr size_t kBufferBytes = kMaxPacket + 4;
  // `idle`: how long a pending request may wait without any data arriving.
  Client(ByteStream& stream, std::chrono::milliseconds idle);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The version exchange, within `limit`. Error texts name the step that
  // failed ("error sending init packet to server: ...", "error receiving
  // version packet from server: ...").
  Status init(std::chrono::milliseconds limit);
  // The same in two halves, so that the caller can wait for something else
  // in between (the subsystem's answer) while INIT is already on its way.
  Status sendInit();
  Status receiveVersion(std::chrono::milliseconds limit);

  bool alive() const { return !dead_; }
  // Whether part of a reply is here already (receive() may still wait for
  // the rest of it). Never waits.
  bool replyArriving() { return !dead_ && (end_ > 0 || stream_.readable()); }

  // Queues a request (sent by the next flush) and returns its number.
  uint32_t queue(Fxp type, std::string_view body);
  Status flush();
  // The next reply to any pending request. Requests still queued are sent
  // first whenever it has to wait for one.
  Result<Reply> receive();
  // A request and its reply, with nothing else pending.
  Result<Reply> call(Fxp type, std::string_view body);
  // Requests waiting for their replies, unawaited closes included.
  size_t pending() const { return pending_.size() + unawaited_.size(); }

  Result<std::string> openDir(std::string_view path);
  // One READDIR: appends the entries of one NAME reply; sets eof at the end
  // of the listing. One reply (kMaxPacket) holds kMaxNameReplyEntries at
  // most, since an entry takes 12 bytes at least, whatever count it claims.
  Status readDir(std::string_view handle, std::vector<NameEntry>& out, bool& eof);
  // The halves of openDir and readDir, for a caller that keeps several
  // listings going at once: the request is queued (sent by the next flush)
  // and its reply, whenever receive() hands it out, read with handleOf or
  // namesOf.
  uint32_t queueOpenDir(std::string_view path);
  uint32_t queueReadDir(std::string_view handle);
  Result<std::string> handleOf(const Reply& r);
  Status namesOf(const Reply& r, std::vector<NameEntry>& out, bool& eof);
  Status close(std::string_view handle);
  Result<Attrs> stat(std::string_view path);
  // Halves again, for files: OPEN for reading and STAT, queued, and their
  // replies read with handleOf and attrsOf.
  uint32_t queueOpen(std::string_view path);
  uint32_t queueStat(std::string_view path);
  Result<Attrs> attrsOf(const Reply& r);

  // OPEN for reading and STAT of the same path, sent together to save a
  // round trip.
  struct OpenAndStat {
    std::optional<Error> OpenError;
    std::string Handle;
    std::optional<Error> StatError;
    Attrs Attributes;
  };
  OpenAndStat openForReadAndStat(std::string_view path);

  // Queues a CLOSE whose reply nobody waits for: it is dropped whenever it
  // arrives, and goes out with the next flush. Their numbers are kept in a
  // hash set (constant time per reply, however many are unanswered) of at
  // most kMaxUnawaited; a server that leaves more unanswered is broken, and
  // the close that overflows ends the session like a broken stream.
  void closeUnawaited(std::string_view handle);
  static constexpr size_t kMaxUnawaited = 65536;
  // What one costs in the set: its node (a pointer and the number), the
  // allocator's share of it, and its bucket's pointer; 2.5 MiB when full.
  static constexpr size_t kUnawaitedEntryBytes = 40;
  uint32_t queueRead(std::string_view handle, uint64_t offset, uint32_t len);

  // Handles kept apart. The session knows every handle it holds: from the
  // OPEN or OPENDIR reply that gave it to the CLOSE that gives it back (and
  // past that, while an OPEN sent before that CLOSE is unanswered, since the
  // server may have handled it first). A reply with a handle held so is a
  // promise broken: that reply fails with kRepeatedHandle and the OPEN that
  // holds the handle is marked, since what its handle reads may be the other
  // file's. What these cost: a record per handle held or closed while opens
  // are out, so a few times the requests in flight; none once the server
  // answers. A reply can only be checked once the opens sent before it are
  // answered: opensOutBefore() tells whether any still are.
  bool handlesRepeated() const { return !repeated_.empty(); }
  // Whether the handle that the OPEN or OPENDIR numbered `openId` gave was
  // also given to another open file.
  bool handleRepeated(uint32_t openId) const { return repeated_.count(openId) != 0; }
  bool opensOutBefore(uint32_t id) const { return !opening_.empty() && *opening_.begin() < id; }
  // The number the next request gets.
  uint32_t nextId() const { return nextId_; }

 private:
  Error die();
  // Reads more of the packet under way into the buffer: up to its length
  // field while that is incomplete, then up to its end; 0 on end of stream.
  Result<size_t> fill(std::chrono::milliseconds timeout);
  Result<std::string> expectHandle(Result<Reply> r);
  uint32_t queueOpening(Fxp type, std::string_view body);
  // The handle given back by the CLOSE numbered `closeId`.
  void closing(std::string_view handle, uint32_t closeId);
  Result<Attrs> expectAttrs(Result<Reply> r);
  std::string openBody(std::string_view path);

  ByteStream& stream_;
  std::chrono::milliseconds idle_;
  bool dead_ = false;
  uint32_t nextId_ = 1;
  // Awaited requests: a few at a time (a read window at most), so a plain
  // vector is the fastest table for them. Sent: when the flush that sent
  // it began; zero while it waits for one.
  struct Pending {
    uint32_t Id;
    std::chrono::steady_clock::time_point Sent;
  };
  std::vector<Pending> pending_;
  // Unawaited closes: a server may leave many unanswered, up to the bound.
  std::unordered_set<uint32_t> unawaited_;
  // The handle registry (handlesRepeated()): held handles by the open that
  // gave them; given back ones with the CLOSE's number; opens out.
  struct Closed {
    uint32_t OpenId, CloseId;
  };
  std::unordered_map<std::string, uint32_t> held_;
  std::unordered_multimap<std::string, Closed> closed_;
  size_t closedPruneAt_ = 64;
  std::set<uint32_t> opening_;
  std::set<uint32_t> repeated_;
  std::string out_;
  std::unique_ptr<char[]> buf_;
  size_t end_ = 0;  // the packet under way is buf_[0, end_)
};

}  // namespace sftp
