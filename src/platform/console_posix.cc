// Standard output on POSIX: bytes go out unchanged. A mutex keeps one
// message's bytes together even when write() takes them in several pieces.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "platform/console.h"

namespace {
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void consoleInit() { signal(SIGPIPE, SIG_IGN); }

void consoleWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed or broken output: nothing to be done
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
