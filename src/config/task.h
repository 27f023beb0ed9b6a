// The record of one download task, as read from one line of tasks.txt.
#pragma once

#include <cstdint>
#include <string>

struct Task {
  std::string Name;       // label for the run messages
  std::string Host;       // "host:port", passed to the connection as written
  std::string User;
  std::string Pass;
  std::string RemoteDir;
  std::string LocalDir;
  int64_t Interval = 0;   // nanoseconds between runs; <= 0 means none
  bool UnGzip = false;    // unpack downloaded ".gz" files
};
