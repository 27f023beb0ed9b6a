#include "mirror/claims.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/utf16.h"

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

// One fold for names and folders alike: the one the file system uses.
std::string foldCase(std::string_view s) { return utf16ToUtf8(upcaseName(s)); }

}  // namespace

std::string localNameKey(std::string_view name, bool fold) {
  name = name.substr(0, name.find('\0'));
  return fold ? foldCase(name) : std::string(name);
}

std::string localDirKey(const std::string& dir) {
  std::string key = resolvedPath(dir.empty() ? "." : dir);
  while (key.size() > 1 && (key.back() == '/' || key.back() == static_cast<char>(fs::path::preferred_separator)))
    key.pop_back();
  return kLocalNamesIgnoreCase ? foldCase(key) : key;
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
  return false;
}

bool isProgramFile(const std::string& dirKey, std::string_view name) {
  // The working directory is looked up only for those two names.
  return isProgramFileName(name) && dirKey == localDirKey("");
}

ProgramFiles::ProgramFiles(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto id = pathIdentity(p);
    // One that is missing cannot be reached; one that cannot be looked at
    // is guarded by its name alone.
    if (id.ok() && *id && !contains(**id)) ids_.push_back(**id);
  }
}

ProgramFiles ProgramFiles::now() {
  std::vector<std::string> paths;
  for (std::string_view own : kProgramFiles) paths.emplace_back(own);
  for (std::string& p : programImagePaths()) paths.push_back(std::move(p));
  return ProgramFiles(paths);
}

bool ProgramFiles::contains(const FileIdentity& id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

bool FolderFiles::taken(const FileIdentity& id, const Target* t) const {
  if (!byIdentity_ || !ids_.count(id)) return false;
  return !(t && t->Existed && t->Id == id);
}

void FolderFiles::keep(const FileIdentity& id) {
  if (byIdentity_) ids_.insert(id);
}

bool FolderFiles::mayWrite(const ProgramFiles& own, const std::string& path, Target& t, bool kept) {
  t = Target{};
  auto id = pathIdentity(path);
  if (!id.ok()) return false;  // could not be written either
  if (!*id) return true;       // a new file: no other name reaches it
  if (own.contains(**id) || taken(**id, nullptr)) return false;
  t.Existed = true;
  t.Id = **id;
  if (kept) keep(t.Id);
  return true;
}

Result<File> FolderFiles::open(const ProgramFiles& own, const std::string& path, const Target& t, bool kept) {
  auto f = openForOverwrite(path);
  if (!f.ok()) return f.error();
  auto id = fileIdentity(*f);
  if (!id.ok()) return id.error();
  // The name may reach another file than at the turn (renamed meanwhile).
  if (own.contains(*id) || taken(*id, &t)) return makeError("skip " + path + ": another name reached this file first");
  if (auto tr = truncateFile(*f); !tr.ok()) return tr.error();
  if (kept) keep(*id);
  return f;
}

void FolderFiles::inPlace(const std::string& path) {
  if (!byIdentity_) return;
  auto id = pathIdentity(path);
  if (id.ok() && *id) keep(**id);
}

bool FolderFiles::mayEnter(const std::string& path, Target& t) {
  t = Target{};
  if (!byIdentity_) return true;
  auto id = pathIdentity(path);
  if (!id.ok() || !*id) return true;  // created at its turn, or failing there as ever
  if (taken(**id, nullptr)) return false;
  t.Existed = true;
  t.Id = **id;
  keep(t.Id);
  return true;
}

void FolderFiles::entered(const std::string& path, const Target& t) {
  if (!byIdentity_ || t.Existed) return;
  auto id = pathIdentity(path);
  if (id.ok() && *id) keep(**id);
}
