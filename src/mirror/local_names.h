// Names that a case-blind local file system takes for one: on Windows,
// "Report.csv" and "report.csv" are the same file, so only the first of
// them in a folder's listing is mirrored. Plain text processing, built and
// tested everywhere; the walk asks only where names ignore case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
inline constexpr bool kLocalNamesIgnoreCase = true;
#else
inline constexpr bool kLocalNamesIgnoreCase = false;
#endif

// The form in which Windows compares file names ignoring case (ordinal, by
// upper-case mapping): the name in UTF-16 as the file calls convert it
// (ill-formed bytes become U+FFFD), each code unit replaced by its simple
// upper-case mapping. Code units outside the Basic Multilingual Plane (the
// halves of a surrogate pair) stay as they are, as Windows leaves them.
std::u16string upcaseName(std::string_view name);

// The names taken so far in the folders of one walk that are open on the
// way down, each kept in its upcaseName form. The walk is depth first, so a
// folder is known by its depth and path: one deeper than the folder asked
// about is finished and forgotten, and so is another at its depth. What it
// holds is bounded by the listings being walked: one key per name taken
// (an entry's own, and for a ".gz" that is unpacked its output's too), at
// most twice the name's bytes plus a hash set's node.
class TakenNames {
 public:
  // Takes `name` in the folder `folder` at `depth` (1 for the top); false
  // when that folder has a name already that equals it ignoring case.
  bool take(size_t depth, std::string_view folder, std::string_view name);

 private:
  struct Folder {
    std::string Path;
    std::unordered_set<std::u16string> Names;
  };
  std::vector<Folder> open_;
};
