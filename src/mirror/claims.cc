#include "mirror/claims.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace {
std::mutex gMutex;
std::set<std::string>& claimed() {
  static std::set<std::string> s;
  return s;
}
}  // namespace

std::string localDirKey(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
  if (ec) return dir;
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

LocalClaim claimLocalFile(const std::string& dirKey, const std::string& name) {
  LocalClaim c;
  std::string key = dirKey + '\0' + name;
  std::lock_guard<std::mutex> lock(gMutex);
  if (claimed().insert(key).second) {
    c.key_ = std::move(key);
    c.held_ = true;
  }
  return c;
}

LocalClaim::~LocalClaim() {
  if (!held_) return;
  std::lock_guard<std::mutex> lock(gMutex);
  claimed().erase(key_);
}
