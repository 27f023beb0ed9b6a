#include "mirror/claims.h"

#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "common/unicode.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::unordered_set<std::string>& claimed() {
  static std::unordered_set<std::string> s;
  return s;
}

// The program's own files beside it: the task file (config/task_file.cc)
// and the host keys (mirror/run.cc).
constexpr std::string_view kProgramFiles[] = {"tasks.txt", "known_hosts"};

// The capital of a lower-case letter, or the code point itself.
char32_t upperOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs of capital and small letter, the capital first,
  // except in the two runs where the small letter comes first.
  if (c == 0x130 || c == 0x131) return c;  // dotted and dotless I: no pair
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~char32_t{1};
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = decodeUtf8(s, &c);
    if (n == 0) {
      out += s.front();  // an invalid byte stands for itself
      s.remove_prefix(1);
      continue;
    }
    char32_t u = upperOf(c);
    if (u == c)
      out.append(s.substr(0, n));
    else
      appendUtf8(out, u);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string localNameKey(std::string_view name, bool fold) {
  name = name.substr(0, name.find('\0'));
  return fold ? foldCase(name) : std::string(name);
}

std::string localDirKey(const std::string& dir) {
  std::string key = resolvedPath(dir.empty() ? "." : dir);
  while (key.size() > 1 && (key.back() == '/' || key.back() == static_cast<char>(fs::path::preferred_separator)))
    key.pop_back();
  return kLocalNamesFoldCase ? foldCase(key) : key;
}

LocalClaim claimLocalFile(const std::string& dirKey, std::string_view name) {
  LocalClaim c;
  std::string key = dirKey;
  key += '\0';
  key += localNameKey(name);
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

bool isProgramFileName(std::string_view name, bool windowsRules) {
  std::string key = localNameKey(name, windowsRules);
  for (std::string_view own : kProgramFiles)
    if (key == localNameKey(own, windowsRules)) return true;
  if (!windowsRules) return false;
  // Windows also opens a file by its 8.3 short name: "known_hosts" is
  // KNOWN_~1 there (~2 and on when other names share the stem); "tasks.txt"
  // is its own short name.
  std::string_view k = key;
  if (k.size() < 8 || k.substr(0, 7) != "KNOWN_~") return false;
  for (char c : k.substr(7))
    if (c < '0' || c > '9') return false;
  return true;
}

bool isProgramFile(const std::string& dirKey, std::string_view name) {
  // The working directory is looked up only for those two names.
  return isProgramFileName(name) && dirKey == localDirKey("");
}
