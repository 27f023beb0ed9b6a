// The records of the prefetcher (prefetch.h), shared by its parts.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mirror/prefetch.h"
#include "sftp/wire.h"

namespace prefetch {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t kMaxReaders = kMaxReadWindow - 1;
// The names of one reply are kept for the next only up to this many.
inline constexpr size_t kKeptNames = 256;
// How many of the next listings are looked at for growing old.
inline constexpr size_t kRefreshAhead = 8;
// A folder the walk is in keeps its scan region, all of it looked at, only
// this far down: a listing farther ahead that makes way for a nearer one
// comes back to its folder's scan from there. Deeper, the region goes, so
// that a deep chain of folders holds no region (with both paths) per level.
inline constexpr size_t kRescanDepth = 32;
inline constexpr char kDroppedText[] = "dropped";  // over kAheadBytes, or behind the walk

// A refusal that says something about the path itself, whatever else is
// open: no reason to ask again alone. Servers out of handles or memory say
// "failure" (OpenSSH, ProFTPD) or worse; these two are what a missing or
// unreadable path gets from every server, alone or not, on every run.
inline bool verdict(const sftp::Reply& r) {
  if (r.Type != static_cast<uint8_t>(sftp::Fxp::Status)) return false;
  uint32_t code = sftp::statusCode(r.Body);
  return code == sftp::kFxNoSuchFile || code == sftp::kFxPermissionDenied;
}

// A share of one of the machine's counters, given back when it goes.
class Reserved {
 public:
  Reserved() = default;
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() { clear(); }
  void bind(uint64_t& pool) { pool_ = &pool; }
  void add(uint64_t n) {
    *pool_ += n;
    n_ += n;
  }
  void clear() {
    if (pool_) *pool_ -= n_;
    n_ = 0;
  }
  uint64_t amount() const { return n_; }

 private:
  uint64_t* pool_ = nullptr;
  uint64_t n_ = 0;
};

// The text of a failure ahead is kept only as far as fits inside the string
// itself: it is never shown, and thousands of them must not add up.
inline Error keptAhead(bool turn, Error e) {
  if (!turn && e.Message.size() > 15) {
    e.Message.resize(15);
    e.Message.shrink_to_fit();
  }
  return e;
}

inline bool aheadRoom(uint64_t held) { return held + sftp::kBlockSize <= kAheadFileBytes; }

// What the next read of a small file can bring: the rest by the size STAT
// gave (a read at the end brings little more than its status).
inline uint64_t readWant(const sftp::Attrs& a, uint64_t offset) {
  if (!a.HasSize) return sftp::kBlockSize;
  return a.Size > offset ? std::min<uint64_t>(sftp::kBlockSize, a.Size - offset) : 64;
}

}  // namespace prefetch

// One listing or one file, from its first request to its turn.
struct Prefetcher::Job {
  bool Folder = false;
  // Opening: OPENDIR, or OPEN and STAT, out. Reading: a READDIR or a READ
  // out (or, at its turn, the parallel readers). Paused: a small file ahead
  // waiting for room to hold more. Waiting: a large file, open, waiting for
  // its turn. Done: a listing whole, a file read to its end or failed while
  // reading; Failed: the listing or the OPEN failed.
  enum State { Opening, Reading, Paused, Waiting, Done, Failed } St = Opening;
  WalkKey Key;
  std::string Path;
  bool Turn = false;     // the walk waits for it
  bool Dropped = false;  // forgotten: only its replies still due are taken
  bool HasHandle = false;
  std::string Handle;
  size_t Due = 0;  // requests out whose replies are due
  uint32_t OpenReq = 0;   // the request whose reply moves it on
  uint32_t OpenedBy = 0;  // its OPEN or OPENDIR
  uint32_t LastReq = 0;   // its latest request
  prefetch::Clock::time_point Since;  // when it was asked for, or a listing came whole
  std::optional<Error> Why;
  bool RetryAlone = false;  // failed beside others, not for a reason of its own
  bool Beside = false;      // other jobs were in flight while it was
  bool Ahead = false;       // asked for before its turn, under bound_
  bool TooMuch = false;     // past what it may hold ahead
  prefetch::Reserved InFlight;  // 1 in busy_ while it has requests out or its handle
  prefetch::Reserved Record;  // what the record costs ahead, in fileBytes_
  // A listing: what came, and its share of listingBytes_.
  Listing L;
  ListingBound Bound{};
  prefetch::Reserved Listed;
  // A file.
  sftp::Attrs Attrs;
  std::optional<Error> StatError;
  bool StatVerdict = false;
  std::string Held;  // data ahead of its turn
  prefetch::Reserved HeldRoom;  // its share of fileBytes_
  prefetch::Reserved ReadRoom;  // what its read out ahead may bring, in fileBytes_
  uint64_t Offset = 0;
  bool Eof = false, WriteFailed = false;
  std::optional<Error> CopyError;
  File* Out = nullptr;  // at its turn, once the local file is there
  std::unique_ptr<ReadPlan> Plan;
  size_t Window = 1, Batch = 2;
  std::chrono::nanoseconds RoundTrip = std::chrono::nanoseconds::max(), PerBlock{0};
  prefetch::Clock::time_point FirstBlock;
  uint64_t Blocks = 0;

  bool large() const {
    bool regular = Attrs.HasPermissions && (Attrs.Permissions & 0xF000) == 0x8000;
    return regular && Attrs.HasSize && Attrs.Size > sftp::kBlockSize;
  }
  bool copyOver() const {
    if (Plan) return Plan->finished();
    return Due == 0 && (Eof || CopyError.has_value());
  }
};

// Entries of a folder ahead of the walk still to be looked at: a listing
// held by a job, or a folder the walk is in (Entered; below kRescanDepth such
// a region goes once all its entries were looked at).
struct Prefetcher::Region {
  FolderPaths Paths;
  DirEntry* Entries = nullptr;  // null while its listing is under way
  size_t Count = 0;
  uint32_t Next = 0;
  bool Ready = false;
  bool Entered = false;
};
