// For tests: a child process (OpenSSH's sftp-server, or a small shell
// responder) whose standard input and output are the SFTP byte stream.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sftp/stream.h"

class PipePeer : public ByteStream {
 public:
  // Starts argv[0] with the given arguments; check started().
  explicit PipePeer(const std::vector<std::string>& argv);
  ~PipePeer() override;  // closes both pipes and reaps the child
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  bool started() const { return pid_ > 0; }
  Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds timeout) override;
  Status write(std::string_view data) override;
  bool readable() override;

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// The path of OpenSSH's sftp-server on this machine, or "" if absent.
std::string sftpServerPath();
