// The byte stream an SFTP session runs over: an SSH channel in the program,
// pipes to a local sftp-server in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/result.h"

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits up to `timeout` for data and returns between 1 and `cap` bytes,
  // or 0 at the end of the stream. A timeout is an error whose message says
  // so; so is a broken connection.
  virtual Result<size_t> read(char* buf, size_t cap, std::chrono::milliseconds timeout) = 0;

  // Writes every byte or fails; bounded by the stream's own write limit.
  virtual Status write(std::string_view data) = 0;

  // Whether bytes have arrived that a read would return without waiting;
  // false when that cannot be told. Never waits.
  virtual bool readable() { return false; }
};
