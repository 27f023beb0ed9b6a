// Channel data that arrived while nobody was reading (a write waiting for
// the server's window, the wait for the subsystem's answer, a read that
// asked for less than a packet), kept in arrival order until the reader
// takes it. Used from the session's thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "ssh/channel.h"

namespace ssh {

// The most unread data there can be: everything the window we grant lets
// the server send, since handleConnectionMessage ends the connection on
// data beyond it. Bytes already taken do not count: their window went back
// to the server when they were read, and their room is reused at once (the
// buffer is a ring), so its memory never passes this bound.
inline constexpr size_t kMaxChannelInput = kWindowTarget;

class ChannelInput {
 public:
  // Keeps a copy of `data` behind what is unread; false (nothing kept)
  // when the unread bytes would pass kMaxChannelInput.
  bool put(std::string_view data);
  // Copies up to `cap` unread bytes to `dst`; returns how many.
  size_t take(char* dst, size_t cap);
  // Forgets what is unread; returns how many bytes that was.
  size_t dropAll();
  size_t unread() const { return count_; }
  // Bytes the buffer has allocated: none until data first waits, then the
  // bound, of which only the pages data reached are in memory.
  size_t footprint() const { return buf_ ? kMaxChannelInput : 0; }

 private:
  std::unique_ptr<char[]> buf_;  // the ring
  size_t head_ = 0;              // the first unread byte
  size_t count_ = 0;
};

}  // namespace ssh
