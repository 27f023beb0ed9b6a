// Local files that a worker is writing right now. Two tasks whose local
// folders overlap (or two identical task lines) must never write the same
// file at once; the second one skips it and a later run picks it up.
//
// Keys are compared the way the local file system tells names apart: byte
// for byte here, with letter case folded in the Windows build, whose file
// systems fold case. The same keys protect the program's own files.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
inline constexpr bool kLocalNamesFoldCase = true;
#else
inline constexpr bool kLocalNamesFoldCase = false;
#endif

class LocalClaim {
 public:
  LocalClaim() = default;
  LocalClaim(LocalClaim&& o) noexcept : key_(std::move(o.key_)), held_(o.held_) { o.held_ = false; }
  LocalClaim& operator=(LocalClaim&&) = delete;
  LocalClaim(const LocalClaim&) = delete;
  ~LocalClaim();
  bool held() const { return held_; }

 private:
  friend LocalClaim claimLocalFile(const std::string& dirKey, std::string_view name);
  std::string key_;
  bool held_ = false;
};

// The text a local name is compared by: the name up to a NUL byte (all the
// file system would see), with letter case folded when `foldCase`. Folding
// maps each lower-case letter of ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic and the full-width Latin forms to its capital; everything else,
// invalid UTF-8 included, stays as it is.
std::string localNameKey(std::string_view name, bool foldCase = kLocalNamesFoldCase);

// A key for a local directory that is the same however the directory was
// spelled (symbolic links and "." or ".." resolved where it exists). "" is
// the working directory, as a relative path joined to it would be.
std::string localDirKey(const std::string& dir);

// Claims the file `name` in the directory with key `dirKey`; held() is false
// when another worker holds it. Any thread.
LocalClaim claimLocalFile(const std::string& dirKey, std::string_view name);

// True when `name` is named like one of the program's own files
// ("tasks.txt", "known_hosts"), by the same keys as the claims; with
// Windows rules (the default in the Windows build) letter case is folded
// and the short name of known_hosts ("KNOWN_~1") counts too.
bool isProgramFileName(std::string_view name, bool windowsRules = kLocalNamesFoldCase);

// True when `name` in the directory with key `dirKey` is one of the
// program's own files, "tasks.txt" or "known_hosts" in the working
// directory, compared by the same keys as the claims. The walk never writes,
// truncates or removes those.
bool isProgramFile(const std::string& dirKey, std::string_view name);
