// The journal as the log beside standard output: when systemd connected
// standard output to the journal (JOURNAL_STREAM names its device and
// inode), each line goes to journald's socket as one entry of its own, with
// its priority and task, and the status prints go nowhere. Should the
// socket fail, the line goes to standard output as it would without.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/journal_entry.h"
#include "platform/log_sink.h"

namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

struct Journal {
  int Fd = -1;
  bool On = false;
};

Journal& journal() {
  static Journal j;
  return j;
}

int connectJournal() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kJournalSocket, sizeof kJournalSocket);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Entries are single datagrams; room for a few long error lines queued.
  int size = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

bool sendEntry(int fd, const std::string& d) {
  for (;;) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == d.size();
    if (errno != EINTR) return false;
  }
}

}  // namespace

void logSinkInit() {
  const char* stream = ::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) return;
  if (!journalStreamMatches(stream, static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino)))
    return;
  Journal& j = journal();
  j.Fd = connectJournal();
  j.On = j.Fd >= 0;  // refused: standard output, status prints and all
}

bool logSinkTake(const OutputEntry& e) {
  Journal& j = journal();
  if (!j.On) return false;
  auto entry = journalEntry(e);
  if (!entry) return true;  // a status print: the journal has no use for it
  if (sendEntry(j.Fd, *entry)) return true;
  // journald restarted (a new socket) or is gone: one more try on a fresh
  // connection, else this line goes to standard output.
  if (j.Fd >= 0) ::close(j.Fd);
  j.Fd = connectJournal();
  return j.Fd >= 0 && sendEntry(j.Fd, *entry);
}
