// The walk's requests on its one SFTP session: listings and files asked for
// before their turn, so that their round trips overlap, while everything
// local (folders, files written, counts) stays at each entry's own turn.
//
// Every entry has a place in walk order, its WalkKey (walk_order.h). The
// walk tells the machine where it is; everything behind that place is
// dropped. Ahead of it, a scan in walk order starts, up to kAheadJobs at a
// time: the listing of every folder it meets (descending into the listing
// once it came) and, for each file the walk is expected to fetch, its OPEN
// and STAT, and for a file of at most 32768 bytes (or one that is not a
// regular file) its READs too, one outstanding at a time. A larger file
// waits, open, for its turn, when it is read with the parallel readers.
// Data that came before its file's turn is held, kAheadFileBytes at most
// together with what the reads out may still bring (by the size STAT gave)
// and the records of the jobs ahead; when that is reached nothing more is
// read ahead, and the file at its turn always goes on.
//
// A request that fails beside others (any status but "no such file" and
// "permission denied" to an OPEN, OPENDIR or STAT, a malformed reply, an end
// of file short of the size STAT gave) is asked again with nothing else
// open, as a walk without reading ahead would ask it, and that answer is the
// verdict; if an OPEN or a listing then succeeds, nothing more of that kind
// is asked ahead in this walk (a server with few handles). A listing or an
// open file older than aheadMaxAge() at its turn is asked for again.
//
// A server that hands out a handle we still hold (sftp::Client's registry)
// breaks the promise reading ahead rests on: nothing that went through that
// handle value is used, the rest of the walk has one handle open at a time,
// and the entries concerned are asked again so. What came through a handle
// is used only once every open sent before its last request is answered, so
// that a repeat is always seen first.
//
// Requests in flight are counted by jobs (a listing or a file with requests
// out or a handle held, the one at its turn included) and never exceed the
// limit (setLimit; kAheadJobs at most).
//
// Call order: the walk calls at() for each entry it reaches, listing() or
// fetch() for it when it is a folder or a file to fetch, entered() after
// going into a folder (or notEntered()), progress() after each entry, and
// stop() at the end. Nothing else calls the session while the machine
// lives.
//
// Its parts: prefetch.cc schedules (jobs by key and by request, the scan,
// the limits, the handle checks), listing_job.cc the listings and
// file_job.cc the files, over the records of prefetch_job.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "mirror/listing.h"
#include "mirror/read_plan.h"
#include "mirror/walk.h"
#include "mirror/walk_order.h"
#include "platform/fs.h"
#include "sftp/client.h"

// How old a listing or an open file asked ahead may be at its turn, given
// the least round trip seen: kAheadMaxAge, or on a slower line 64 round
// trips (the jobs ahead coming back one after another), 60 s at most. A
// listing used long after it was read, as the line goes, is asked again.
std::chrono::nanoseconds aheadMaxAge(std::chrono::nanoseconds roundTrip);

// What the walk does with an entry of a folder: its paths, and whether it
// is skipped, descended into, or a file looked at.
struct EntryPlan {
  enum Kind { Skip, Folder, File } What = Skip;
  std::string RPath, LPath;
};
struct FolderPaths {
  std::string Remote, Local;
  bool Top = false;  // the folder the walk started in
};
// The walk's guess of that, for entries ahead of it (which it may mark
// with what it found: the entry is the walk's to come).
using EntryPlanner = std::function<EntryPlan(DirEntry&, const FolderPaths&)>;

class Prefetcher {
 public:
  // `bound`: the walk's listing bound; a listing read ahead holds at most
  // kAheadBytes of it. Without a planner nothing is asked ahead. `ungzip`
  // as for listDir.
  Prefetcher(sftp::Client& client, ListingBound bound, EntryPlanner planner, bool ungzip = false);
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher();

  // The walk is at the entry `key`: whatever lies behind it is dropped.
  void at(const WalkKey& key);
  // The walk went into the folder `key` with these entries (they stay in
  // place until it leaves the folder).
  void entered(const WalkKey& key, std::vector<DirEntry>& entries, FolderPaths paths);
  // The walk takes the listing it waited for, yet does not go in.
  void notEntered(const WalkKey& key);

  // Takes the replies that have arrived and sends what they call for;
  // never waits for one.
  void progress();

  // The listing of the folder at `key`, under `bound` as any listing of the
  // walk; the one read ahead when it came whole and is fresh.
  Result<Listing> listing(const WalkKey& key, const std::string& path, ListingBound bound);
  // Fetches the file at `key` to `lPath`, at its turn: OPEN failed (nothing
  // created), or created or truncated (with `open`, createOrTruncate when
  // empty), copied, closed.
  Status fetch(const WalkKey& key, const std::string& rPath, const std::string& lPath, const OpenOutput& open = {});
  // What fetches did on the local side so far, for the walk's counts: bytes
  // written, and local files not created, written or closed.
  int64_t localBytes() const { return localBytes_; }
  int64_t localFailures() const { return localFailures_; }

  // Ends everything under way: waits for the replies still due and closes
  // every handle.
  void stop();

  // Jobs in flight at most, the one at its turn included: 1 asks nothing
  // ahead. Takes effect as jobs end.
  void setLimit(size_t jobs) { limit_ = std::clamp<size_t>(jobs, 1, kAheadJobs); }
  // Whether the walk went on one handle at a time (a handle repeated).
  bool serial() const { return serial_; }

 private:
  struct Job;
  struct Region;
  // A copy at its turn: its outcome, and whether it is to be asked again
  // alone.
  struct Copied {
    Status St;
    bool Alone = false;
  };

  Job& start(bool folder, const WalkKey& key, const std::string& path, bool turn);
  void startRead(Job& j);
  bool roomFor(const Job& j) const;
  void afterOpen(Job& j);
  void resumePaused();
  void scan();
  bool scanOne();
  void dispatch(const sftp::Reply& r);
  void onListingReply(Job& j, const sftp::Reply& r);
  void onFileReply(Job& j, const sftp::Reply& r);
  void onPlanReply(Job& j, const sftp::Reply& r);
  void refillPlan(Job& j);
  void writeTurn(Job& j, std::string_view data);
  void failJob(Job& j, Error e);
  void failAll();
  // One reply waited for and handled; false once the session is broken.
  bool step();
  void drop(std::map<WalkKey, std::unique_ptr<Job>>::iterator it);
  void dropWithin(const WalkKey& key);
  void release(Job& j);
  void quiesce();
  void goSerial();
  // Whether what came through a job's handle was its file's own.
  enum class Trust { Sound, Repeated, Unknown };
  Trust trust(const Job& j);
  Copied copy(Job& j, const std::string& lPath, const OpenOutput& open);
  Job& turnJob(const WalkKey& key, const std::string& rPath);
  void sent(Job& j, uint32_t id);
  void closeHandle(Job& j);
  void recount(Job& j);
  bool othersBusy(const Job& j) const;
  static uint64_t recordCost(const Job& j);

  sftp::Client& client_;
  ListingBound bound_;
  EntryPlanner planner_;
  bool ungzip_;
  bool listingsOff_ = false, filesOff_ = false;
  bool serial_ = false;
  bool holdScan_ = false;  // a request asked again alone
  size_t limit_ = kAheadJobs;
  // The counters come before the jobs, whose reservations they hold.
  uint64_t listingBytes_ = 0;  // listings read ahead, as counted
  uint64_t fileBytes_ = 0;     // file data read ahead, records, and room for the reads out
  uint64_t busy_ = 0;          // jobs with requests out or a handle held
  std::chrono::nanoseconds roundTrip_{0};  // the least seen
  std::chrono::nanoseconds maxAge() const { return aheadMaxAge(roundTrip_); }
  // Jobs by their place; dropped ones with replies still due wait in
  // dropped_ until those came.
  std::map<WalkKey, std::unique_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<Job>> dropped_;
  std::unordered_map<uint32_t, Job*> byRequest_;
  // Listings that grew old ahead, while they are asked for again.
  std::map<WalkKey, std::unique_ptr<Job>> aged_;
  std::map<WalkKey, Region> regions_;
  std::map<WalkKey, Job*> paused_;  // small files ahead waiting for room
  WalkKey walkAt_;
  int64_t localBytes_ = 0, localFailures_ = 0;  // walk counts
  std::vector<sftp::NameEntry> names_;
};
