// Not tests: the child-process stream the SFTP tests run against.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sftp/pipe_peer.h"

PipePeer::PipePeer(const std::vector<std::string>& argv) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  toChild_ = in[1];
  fromChild_ = out[0];
}

PipePeer::~PipePeer() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Result<size_t> PipePeer::read(char* buf, size_t cap, std::chrono::milliseconds timeout) {
  pollfd p{fromChild_, POLLIN, 0};
  int rc;
  do rc = poll(&p, 1, static_cast<int>(timeout.count()));
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return Error{"timed out waiting for the server"};
  if (rc < 0) return Error{strerror(errno)};
  ssize_t n;
  do n = ::read(fromChild_, buf, cap);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Error{strerror(errno)};
  return static_cast<size_t>(n);
}

bool PipePeer::readable() {
  pollfd p{fromChild_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

Status PipePeer::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(toChild_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{strerror(errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

std::string sftpServerPath() {
  for (const char* p : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server"})
    if (access(p, X_OK) == 0) return p;
  return "";
}
