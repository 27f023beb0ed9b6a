#include "ssh/channel_input.h"

#include <algorithm>
#include <cstring>

namespace ssh {

namespace {
// The first allocation: a few packets, so a channel that never buffers
// much holds little.
constexpr size_t kFirstSize = 4 * kMaxPacket;
}  // namespace

bool ChannelInput::put(std::string_view data) {
  if (data.size() > kMaxChannelInput - count_) return false;
  if (data.empty()) return true;
  if (count_ + data.size() > buf_.size()) {
    // A larger ring with the unread bytes at its start. Grown by hand, so it
    // never passes the bound (a vector's own growth would double it).
    size_t size = std::min(kMaxChannelInput, std::max({count_ + data.size(), buf_.size() * 2, kFirstSize}));
    std::vector<char> bigger(size);
    size_t n = count_;
    take(bigger.data(), n);
    buf_.swap(bigger);
    head_ = 0;
    count_ = n;
  }
  size_t tail = (head_ + count_) % buf_.size();
  size_t first = std::min(data.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, data.size() - first);
  count_ += data.size();
  return true;
}

size_t ChannelInput::take(char* dst, size_t cap) {
  size_t n = std::min(cap, count_);
  if (n == 0) return 0;
  size_t first = std::min(n, buf_.size() - head_);
  std::memcpy(dst, buf_.data() + head_, first);
  std::memcpy(dst + first, buf_.data(), n - first);
  head_ = (head_ + n) % buf_.size();
  count_ -= n;
  return n;
}

size_t ChannelInput::dropAll() {
  size_t n = count_;
  head_ = 0;
  count_ = 0;
  return n;
}

}  // namespace ssh
