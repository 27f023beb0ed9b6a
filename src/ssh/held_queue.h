// Messages for the layers above that arrive while we wait to send our
// NEWKEYS, held until next() hands them out. They sit in one buffer, each
// as its sequence number, its length and its bytes, so that what they cost
// in memory is what is counted: a server that sends millions of tiny
// messages during an exchange reaches the bound like one that sends a few
// large ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ssh {

// What one held message costs besides its bytes: its sequence number and
// its length, 4 bytes each, in the same buffer.
inline constexpr size_t kHeldEntryOverhead = 8;
// The most a server may make us hold: twice a channel window, with the
// entries' overhead counted. The buffer never grows past it.
inline constexpr size_t kMaxHeldBytes = 4u << 20;
// And the most messages: a full window in 32 KiB packets is 64; a server
// that sends this many during one exchange is flooding.
inline constexpr size_t kMaxHeldMessages = 16384;

struct HeldMessage {
  uint32_t Seq = 0;        // the packet's sequence number, as it arrived
  std::string_view Bytes;  // valid until the next push or pop
};

class HeldQueue {
 public:
  // Keeps a copy of the message; false (and nothing kept) when it would
  // pass either bound.
  bool push(uint32_t seq, std::string_view payload);
  // The oldest message, or false when none is held. Once the last one has
  // been taken and the next call finds the queue empty, the buffer is freed.
  bool pop(HeldMessage& out);
  bool empty() const { return head_ == buf_.size(); }
  size_t count() const { return count_; }
  // Bytes the queue holds in memory (its buffer's capacity).
  size_t footprint() const { return buf_.capacity(); }

 private:
  std::vector<char> buf_;  // a vector, as its reserve() takes no more than asked
  size_t head_ = 0;  // the next entry to hand out
  size_t count_ = 0;
};

}  // namespace ssh
