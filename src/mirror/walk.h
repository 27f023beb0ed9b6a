// The mirror walk: a remote directory tree copied into a local one over an
// open SFTP session, by existence and size only. Nothing is ever deleted or
// renamed, and nothing is reported: whatever fails is tried again on the
// next run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sftp/client.h"

struct DirEntry {
  std::string Name;   // the last element of the name the server sent
  int64_t Size = 0;   // 0 when the server left the size out
  bool IsDir = false; // only when the permissions say directory
  // The walk's own: the epoch in which its look ahead found the local file
  // in place (0: not looked at, or to be fetched); in the record's padding.
  uint32_t InPlaceEpoch = 0;
};

// The last element of a name as a server sent it: trailing "/" removed,
// then the part after the last "/" ("/r/full.txt" gives "full.txt").
std::string_view lastNameElement(std::string_view sent);

// Whether the walk takes an entry of this name (one already cut by
// lastNameElement): not empty, ".", "..", nothing with "\" or a NUL byte,
// and at most 255 bytes, the most any local file system holds in one name.
bool usableEntryName(std::string_view name);

// How much one listing may bring before it counts as failed: entries as
// sent, and what the entries cost in memory (listingEntryCost). Far above
// any real directory; what it stops is a server that lists without end. An
// empty reply counts as 1024 entries, so that endless empty replies reach
// the bound too.
struct ListingBound {
  uint64_t Entries;
  uint64_t Bytes;
};
inline constexpr ListingBound kListingBound{4u << 20, 256u << 20};
// Besides the listings, a listing holds the entries of one NAME reply while
// it sorts them out: sftp::kMaxNameReplyEntries records at most, in a vector
// that grows by doubling (32768 places, beside the 16384 it grew from), and
// the heap blocks of their longer names (the reply's bytes at most, and 32
// bytes of the allocator's each): kNameReplyBytes, 3.5 MiB.
static_assert(sftp::kMaxNameReplyEntries <= 32768);
inline constexpr size_t kNameReplyBytes =
    (32768 + 16384) * sizeof(sftp::NameEntry) + sftp::kMaxPacket + sftp::kMaxNameReplyEntries * 32;

// The walk asks for what comes next before its turn (mirror/prefetch.h): at
// most kAheadJobs listings and files at a time (many small requests in
// flight are what keep a server busy over a long line), the listings
// holding at most kAheadBytes together, counted as listingEntryCost counts
// them (a listing that would pass it is dropped and listed again at its
// turn), and the files' data at most kAheadFileBytes (the reads out
// included). A listing or a file older than kAheadMaxAge (64 round trips on
// a slower line, prefetch.h aheadMaxAge) when the walk gets there (a file
// fetched in between took long) is asked for again.
inline constexpr size_t kAheadJobs = 64;
inline constexpr uint64_t kAheadBytes = 1u << 20;
inline constexpr uint64_t kAheadFileBytes = 2u << 20;
inline constexpr std::chrono::seconds kAheadMaxAge{5};

// A file is read with at most this many requests outstanding, and holds at
// most as many blocks of 32768 bytes that came before their turn: 2 MiB.
inline constexpr size_t kMaxReadWindow = 65;

// What one entry whose name has `nameLen` bytes costs while a listing is
// held: its record three times over (a vector's capacity may be twice its
// size, and while it grows the old block is held beside the new one), and
// the name's heap block when it is too long to live inside the string.
// Every name sent is charged, kept or not.
uint64_t listingEntryCost(size_t nameLen);

// Lists a remote directory in the server's order, with every name cut to
// its last element and only the usable ones kept. Any failure (including
// one after some entries came) gives an error; so does a listing past the
// bound.
Result<std::vector<DirEntry>> listRemoteDir(sftp::Client& client, const std::string& path,
                                            ListingBound bound = kListingBound);

// What one walk did, and what it passed over without a word: the run goes
// on past all of these, and the next run tries them again.
struct WalkCounts {
  int64_t FilesFetched = 0;
  int64_t BytesFetched = 0;       // the fetched files' sizes as written (before unpacking)
  int64_t ListingsFailed = 0;     // folders below the top that could not be listed
  int64_t LocalFailed = 0;        // local folders not created, files not created or written, unpacks failed
  int64_t NamesNotStorable = 0;   // names this system cannot store or the walk cannot take
  int64_t TwinsSkipped = 0;       // names that differ from another only in case, where case is ignored
};

// What a task's walks carry from one run to the next, kept by its worker (a
// restart forgets it).
struct AheadHistory {
  // The server once gave out a handle we still held: its walks keep one
  // handle open at a time from then on.
  bool OneHandle = false;
  // The last run lost its session while it had got to `Turns` entries. The
  // next run asks nothing ahead for as many entries, so that those before
  // the place where the session ended come whole, then widens its jobs in
  // flight 2, 4 ... kAheadJobs, one step per entry. When that run is cut
  // too (Again), the one after asks nothing ahead at all, as the walk
  // without reading ahead, until a run keeps its session to the end.
  bool Cut = false, Again = false;
  uint64_t Turns = 0;
};

// Mirrors the remote directory `remote` into the local directory `local`,
// depth first in listing order, updating the progress state; with `ungzip`
// every freshly downloaded ".gz" file is unpacked. The walk keeps its own
// stack of directories, so there is no depth limit. A local folder that
// cannot be created does not stop it: the downloads below fail one by one
// (each remote file opened and closed again, nothing created or counted);
// the folders below it are not tried again, since their parent is missing.
// `bound` limits the listings held at any time together: the
// open directories on the way down from `remote` and the one being listed.
// False when `remote` itself could not be listed. `counts`, when given,
// gets what the walk did.
bool downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip,
                       ListingBound bound = kListingBound, WalkCounts* counts = nullptr);
// The same for a task whose runs keep `history`, which it reads at the start
// and updates at the end.
bool downloadRecursive(sftp::Client& client, const std::string& remote, const std::string& local, bool ungzip,
                       AheadHistory& history, ListingBound bound = kListingBound, WalkCounts* counts = nullptr);

// True when the local file is missing or its size differs from the entry's.
// With `ungzip` a ".gz" file (any letter case) that is there is fetched
// whatever its size: a finished unpack removes it, so one still in place is
// what an interrupted or failed unpack left, and it is fetched and unpacked
// again like a missing one.
bool shouldDownload(const DirEntry& remote, const std::string& localPath, bool ungzip = false);

// Copies one remote file to one local path (created or truncated), reading
// large files with parallel requests and writing strictly in offset order.
Status downloadFile(sftp::Client& client, const std::string& rPath, const std::string& lPath);
