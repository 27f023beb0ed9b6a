// The bookkeeping of one pipelined file copy, kept apart from the network so
// that out-of-order, short and late replies can be tested directly.
//
// Blocks of 32768 bytes are asked for at consecutive offsets, at most
// `window` at a time, and never beyond the window's bytes (window times
// 32768) past the first unwritten offset. Data is handed out for writing
// strictly in offset order; a block that arrives early is held until the
// blocks before it are written, so the local file never has a hole and
// reaches its final size only when complete. Held data therefore never
// exceeds the window's bytes: a reply that never comes stops new requests
// instead of piling up the blocks after it, and the copy then ends by the
// session's idle limit. A short reply asks again for the rest. End of file
// stops new requests; an error stops them too and marks the copy failed.
// Either way the copy ends when every outstanding request is answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct ReadSpan {
  uint64_t Offset = 0;
  uint32_t Len = 0;
};

class ReadPlan {
 public:
  // `size`: the size the server reported; reading goes on past it to the
  // real end of file, but with only one request beyond it at a time.
  ReadPlan(uint64_t size, size_t window);

  // Whether another request may be sent now, and which.
  bool canIssue() const;
  ReadSpan next();
  void sent(uint32_t id, ReadSpan span);

  // Replies. Each returns false for a request number the plan does not know.
  // `data` must stay valid until the following writable()/consumed() loop
  // is done (it may be handed out for writing without a copy).
  bool onData(uint32_t id, std::string_view data);
  bool onEof(uint32_t id);
  bool onError(uint32_t id, Error e);
  // Writing to the local file failed: stop and fail the copy.
  void onWriteError(Error e);

  // The next piece of in-order data to write, or nothing; call consumed()
  // once it is written.
  std::optional<std::string_view> writable() const;
  void consumed();

  size_t outstanding() const { return outstanding_.size(); }
  // Nothing outstanding, nothing more to ask for and nothing left to write.
  bool finished() const { return outstanding_.empty() && !canIssue() && !writable(); }
  // Success once finished without error.
  Status outcome() const;
  uint64_t writtenBytes() const { return writeOffset_; }
  // Early data held for writing (copies only): its bytes and its pieces.
  uint64_t heldBytes() const { return heldBytes_; }
  size_t heldPieces() const { return early_.size(); }
  // What the held pieces take in memory: never more than the window's
  // bytes.
  uint64_t heldCapacity() const;

 private:
  struct Pending {
    uint32_t Id;
    ReadSpan Span;
  };
  std::optional<Pending> takePending(uint32_t id);
  void hold(uint64_t offset, std::string_view data);
  void stopAt(uint64_t offset);

  uint64_t size_;
  size_t window_;
  uint64_t nextOffset_ = 0;   // the next new block
  uint64_t writeOffset_ = 0;  // everything before it is written
  uint64_t stopOffset_ = UINT64_MAX;  // nothing at or after it is wanted
  bool stopped_ = false;
  bool probing_ = false;      // a request at or past size_ is outstanding
  std::optional<Error> error_;
  std::vector<Pending> outstanding_;
  std::deque<ReadSpan> retry_;  // rests of short replies, asked for first
  std::optional<std::pair<uint64_t, std::string_view>> direct_;
  std::map<uint64_t, std::string> early_;
  uint64_t heldBytes_ = 0;
};

// How many requests a copy sends at once when places in its window free up.
// Each send costs a packet and its seal; a request held back is one block
// fewer in flight. In flight stay twice the blocks one round trip carries,
// plus two (`roundTrip`: the least time a reply of this copy took;
// `perBlock`: the time between the blocks that arrived so far); the rest of
// the window goes out in batches of up to kMaxRequestBatch. Pairs while
// either is unknown, and when the window is all the line needs (a long
// line: what the window holds back there is the throughput).
inline constexpr size_t kMaxRequestBatch = 16;
size_t requestBatch(size_t window, std::chrono::nanoseconds roundTrip, std::chrono::nanoseconds perBlock);
