// Local files that a worker is writing right now. Two tasks whose local
// folders overlap (or two identical task lines) must never write the same
// file at once; the second one skips it and a later run picks it up.
#pragma once

#include <string>

class LocalClaim {
 public:
  LocalClaim() = default;
  LocalClaim(LocalClaim&& o) noexcept : key_(std::move(o.key_)), held_(o.held_) { o.held_ = false; }
  LocalClaim& operator=(LocalClaim&&) = delete;
  LocalClaim(const LocalClaim&) = delete;
  ~LocalClaim();
  bool held() const { return held_; }

 private:
  friend LocalClaim claimLocalFile(const std::string& dirKey, const std::string& name);
  std::string key_;
  bool held_ = false;
};

// A key for a local directory that is the same however the directory was
// spelled (symbolic links and "." or ".." resolved where it exists).
std::string localDirKey(const std::string& dir);

// Claims the file `name` in the directory with key `dirKey`; held() is false
// when another worker holds it. Any thread.
LocalClaim claimLocalFile(const std::string& dirKey, const std::string& name);
