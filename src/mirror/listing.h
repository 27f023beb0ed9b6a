// A listing as the walk holds it, and one listing with nothing else under way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "mirror/walk.h"
#include "sftp/client.h"

// What a listing counted against the bound, and what it kept.
struct Listing {
  std::vector<DirEntry> Entries;
  uint64_t CountedEntries = 0;
  uint64_t CountedBytes = 0;
  // Names sent but not kept: ones the walk cannot take (usableEntryName),
  // and case-only twins where the local side ignores case.
  uint64_t Unusable = 0;
  uint64_t Twins = 0;
};

// Counts one NAME reply's entries against `bound`, then keeps the usable.
Status addNames(Listing& out, const std::vector<sftp::NameEntry>& names, ListingBound bound, const std::string& path);
// One listing with nothing else under way on the session; with `ungzip`
// the ".gz" files in it are to be unpacked (their outputs take part in
// telling case twins apart).
Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound, bool ungzip = false);
// Where the local file system ignores case, the later of two names that
// differ only in case would land on the first one's file: only the first
// is kept, so that neither the walk nor the requests ahead touch the other.
// Unpacked, "x.gz" lands as "x" too, so that name is the entry's as well.
void dropCaseTwins(Listing& l, bool ungzip);
// Whether two listings hold the same entries in the same order.
bool sameEntries(const std::vector<DirEntry>& a, const std::vector<DirEntry>& b);
// The failure of a listing past its bound.
Error listingTooLong(const std::string& path);
