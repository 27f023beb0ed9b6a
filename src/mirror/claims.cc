#include "mirror/claims.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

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
  std::string key(s.begin(), s.end());
  while (key.size() > 1 && (key.back() == '/' || key.back() == static_cast<char>(fs::path::preferred_separator)))
    key.pop_back();
  return key;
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
