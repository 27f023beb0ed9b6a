// Standard output on POSIX: bytes go out unchanged.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"

void consoleDeviceInit() { signal(SIGPIPE, SIG_IGN); }

void consoleDeviceWrite(std::string_view text) {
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
