#include "ssh/channel_input.h"

#include <algorithm>
#include <cstring>

namespace ssh {

bool ChannelInput::put(std::string_view data) {
  if (data.size() > kMaxChannelInput - count_) return false;
  if (data.empty()) return true;
  // The whole bound at once, left uninitialised: the system backs only the
  // pages that data reaches, and nothing is ever copied to grow it.
  if (!buf_) buf_.reset(new char[kMaxChannelInput]);
  size_t tail = (head_ + count_) % kMaxChannelInput;
  size_t first = std::min(data.size(), kMaxChannelInput - tail);
  std::memcpy(buf_.get() + tail, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  count_ += data.size();
  return true;
}

size_t ChannelInput::take(char* dst, size_t cap) {
  size_t n = std::min(cap, count_);
  if (n == 0) return 0;
  size_t first = std::min(n, kMaxChannelInput - head_);
  std::memcpy(dst, buf_.get() + head_, first);
  std::memcpy(dst + first, buf_.get(), n - first);
  count_ -= n;
  // Emptied, it starts over at the front, so the pages in use are those the
  // most unread data reached, not the whole ring.
  head_ = count_ == 0 ? 0 : (head_ + n) % kMaxChannelInput;
  return n;
}

size_t ChannelInput::dropAll() {
  size_t n = count_;
  head_ = 0;
  count_ = 0;
  return n;
}

}  // namespace ssh
