#include "ssh/held_queue.h"

#include <algorithm>
#include <string>

#include "ssh/codec.h"

namespace ssh {

bool HeldQueue::push(uint32_t seq, std::string_view payload) {
  if (empty() && head_ > 0) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 0) {
    // Entries already handed out are dropped before new ones go in; views
    // of them are no longer valid anyway.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  size_t need = kHeldEntryOverhead + payload.size();
  if (count_ >= kMaxHeldMessages || need > kMaxHeldBytes - buf_.size()) return false;
  if (buf_.size() + need > buf_.capacity()) {
    // Grown by hand, so the capacity never passes the bound (a string's own
    // growth would double it).
    buf_.reserve(std::min(kMaxHeldBytes, std::max(buf_.capacity() * 2, buf_.size() + need)));
  }
  std::string head;
  putU32(head, seq);
  putU32(head, static_cast<uint32_t>(payload.size()));
  buf_.insert(buf_.end(), head.begin(), head.end());
  buf_.insert(buf_.end(), payload.begin(), payload.end());
  ++count_;
  return true;
}

bool HeldQueue::pop(HeldMessage& out) {
  if (empty()) {
    if (head_ > 0) std::vector<char>().swap(buf_);  // the flood is over: give the memory back
    head_ = 0;
    return false;
  }
  std::string_view in(buf_.data() + head_, buf_.size() - head_);
  uint32_t len = 0;
  // Written by push above, so both reads succeed.
  (void)getU32(in, out.Seq);
  (void)getU32(in, len);
  out.Bytes = in.substr(0, len);
  head_ += kHeldEntryOverhead + len;
  --count_;
  return true;
}

}  // namespace ssh
