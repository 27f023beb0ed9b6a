/*
 * Reads a remote folder over SFTP into a Listing. listDir opens it, passes each reply to addNames
 * until the end or an error, closes the handle either way, and only then drops case twins.
 * addNames keeps its counts in the Listing, so the bound covers all replies together.
 */
#include "mirror/listing.h"

#include <algorithm>

#include "mirror/gzip.h"
#include "mirror/local_names.h"
#include "platform/path.h"

namespace {

// Without a price, empty replies could keep listDir's loop going for good; under a bound of 1024
// entries the second one fails.
constexpr uint64_t kEmptyReplyCost = 1024;

}  // namespace

Error listingTooLong(const std::string& path) {
  return Error{"sftp: listing of " + path + " is longer than the walk takes"};
}

bool sameEntries(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DirEntry& x, const DirEntry& y) {
    return x.Name == y.Name && x.Size == y.Size && x.IsDir == y.IsDir;
  });
}

void dropCaseTwins(Listing& l, bool ungzip) {
  if (!kLocalNamesIgnoreCase) return;
  TakenNames taken;
  l.Twins += std::erase_if(l.Entries, [&](const DirEntry& e) {  // walk counts
    if (!localNameStorable(e.Name)) return false;
    if (!taken.take(1, {}, e.Name)) return true;
    bool unpack = ungzip && !e.IsDir && hasGzSuffix(e.Name);
    // With "a" already taken, "A.gz" is dropped, since it would unpack onto "a".
    return unpack && !taken.take(1, {}, std::string_view(e.Name).substr(0, e.Name.size() - 3));
  });
}

Status addNames(Listing& out, const std::vector<sftp::NameEntry>& names, ListingBound bound, const std::string& path) {
  out.CountedEntries += names.empty() ? kEmptyReplyCost : names.size();
  for (auto& n : names) out.CountedBytes += listingEntryCost(lastNameElement(n.Name).size());
  // Checked before anything is kept, so a reply that crosses the bound adds no entries; reaching
  // it exactly still passes.
  if (out.CountedEntries > bound.Entries || out.CountedBytes > bound.Bytes) return listingTooLong(path);
  for (auto& n : names) {
    std::string_view name = lastNameElement(n.Name);
    if (!usableEntryName(name)) {
      if (name != "." && name != "..") ++out.Unusable;  // walk counts
      continue;
    }
    DirEntry e;
    e.Size = n.Attributes.HasSize ? static_cast<int64_t>(n.Attributes.Size) : 0;
    // The top four mode bits are the file type: 040755 is 0x41ED, which masks to 0x4000, a
    // directory.
    e.IsDir = n.Attributes.HasPermissions && (n.Attributes.Permissions & 0xF000) == 0x4000;
    e.Name.assign(name);
    out.Entries.push_back(std::move(e));
  }
  return okStatus();
}

Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound, bool ungzip) {
  auto handle = client.openDir(path);
  if (!handle.ok()) return handle.error();
  std::vector<sftp::NameEntry> names;
  Listing out;
  Status st;
  for (bool eof = false; !eof;) {
    names.clear();
    st = client.readDir(*handle, names, eof);
    if (!st.ok() || eof) break;
    st = addNames(out, names, bound, path);
    if (!st.ok()) break;
  }
  client.closeUnawaited(*handle);  // its outcome changes nothing
  if (!st.ok()) return st.error();
  dropCaseTwins(out, ungzip);
  return out;
}
