// Local files that a worker is writing right now. Two tasks whose local
// folders overlap (or two identical task lines) must never write the same
// file at once; the second one skips it and a later run picks it up.
//
// Keys are compared the way the local file system tells names apart: byte
// for byte here, with letter case folded in the Windows build, whose file
// systems fold case. The same keys protect the program's own files.
//
// Names are not all: a Windows file answers to its short 8.3 name too, and
// a link reaches another file anywhere. So before the walk writes a local
// file it learns which file the name reaches (its FileIdentity) and holds
// that against the program's own files and the files an earlier entry of
// the folder reached (FolderFiles).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mirror/local_names.h"
#include "platform/fs.h"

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
// file system would see), with letter case folded when `foldCase` as
// Windows folds it (upcaseName, in UTF-8; ill-formed bytes become U+FFFD
// as the file calls make them).
std::string localNameKey(std::string_view name, bool foldCase = kLocalNamesIgnoreCase);

// A key for a local directory that is the same however the directory was
// spelled (symbolic links and "." or ".." resolved where it exists). "" is
// the working directory, as a relative path joined to it would be.
std::string localDirKey(const std::string& dir);

// Claims the file `name` in the directory with key `dirKey`; held() is false
// when another worker holds it. Any thread.
LocalClaim claimLocalFile(const std::string& dirKey, std::string_view name);

// True when `name` is named like one of the program's own files
// ("tasks.txt", "known_hosts"), by the same keys as the claims; with
// Windows rules (the default in the Windows build) letter case is folded.
// Other spellings of them (a short name, a link) are caught by identity.
bool isProgramFileName(std::string_view name, bool windowsRules = kLocalNamesIgnoreCase);

// True when `name` in the directory with key `dirKey` is one of the
// program's own files, "tasks.txt" or "known_hosts" in the working
// directory, compared by the same keys as the claims. The walk never writes,
// truncates or removes those.
bool isProgramFile(const std::string& dirKey, std::string_view name);

// The program's own files as they stand when a walk starts: "tasks.txt"
// and "known_hosts" in the working directory, the program file and the
// DLLs beside it (programImagePaths). Held by identity, so that no name or
// link reaches them. At most kMaxProgramLibraries + 3 identities.
class ProgramFiles {
 public:
  ProgramFiles() = default;
  explicit ProgramFiles(const std::vector<std::string>& paths);
  static ProgramFiles now();
  bool contains(const FileIdentity& id) const;

 private:
  std::vector<FileIdentity> ids_;
};

// The local files that the entries of one folder have reached so far in a
// walk, kept only while the walk handles that folder's entries. An entry
// reaches its file when the walk finds it in place, when it is to be
// written (a download, or for "x.gz" the unpacked "x"), and a folder entry
// its local folder. With `byIdentity` (the Windows build, where one file
// answers to several names: letter case, its short 8.3 name) a later entry
// that reaches a file or folder an earlier one reached is skipped, whatever
// its spelling: the first name in walk order wins. Without it only the
// program files are looked for, and nothing is kept.
//
// Holds at most one identity per entry of the folder's listing, each at
// most kReachedFileCost bytes (the set's node, its bucket, and the bucket
// array that rehashing holds twice for a moment).
inline constexpr uint64_t kReachedFileCost = 96;
using IdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

class FolderFiles {
 public:
  explicit FolderFiles(bool byIdentity = kLocalNamesIgnoreCase) : byIdentity_(byIdentity) {}

  // What an entry's turn found at one local path it is to write.
  struct Target {
    bool Existed = false;
    FileIdentity Id;
  };

  // At the turn of an entry that is to write `path`, before anything is
  // asked of the server for it: false when the path reaches one of `own`,
  // or a file that an earlier entry reached, or cannot be looked at.
  // Otherwise the file counts as this entry's from here on, unless it is
  // not `kept` (a ".gz" that its unpack removes: its identity may be given
  // to the next new file).
  bool mayWrite(const ProgramFiles& own, const std::string& path, Target& t, bool kept = true);

  // Opens `path` for writing it whole, as mayWrite let it (an OpenOutput):
  // the file is truncated only once the identity of what the name reaches
  // now has passed the same rules, so that a refused file is left as it
  // was. Then it counts as this entry's, unless not `kept`.
  Result<File> open(const ProgramFiles& own, const std::string& path, const Target& t, bool kept = true);

  // An entry whose file is in place reaches it too.
  void inPlace(const std::string& path);

  // A folder entry, before it is listed: false when its local folder is
  // there and one an earlier entry reached. entered() once it exists.
  bool mayEnter(const std::string& path, Target& t);
  void entered(const std::string& path, const Target& t);

  bool byIdentity() const { return byIdentity_; }
  size_t size() const { return ids_.size(); }

 private:
  // Whether `id` is free for an entry that found `t` (its own is).
  bool taken(const FileIdentity& id, const Target* t) const;
  void keep(const FileIdentity& id);

  bool byIdentity_;
  IdentitySet ids_;
};
