// The walk's requests on its one SFTP session: listings and files asked for
// before their turn, so that their round trips overlap, while everything
// local (folders, files written, counts) stays at each entry's own turn.
//
// Every entry has a place in walk order, its WalkKey: the indices of the
// entries on the way down from the top listing, compared as a sequence (a
// folder comes before its contents, which come before its next sibling).
// The walk tells the machine where it is; everything behind that place is
// dropped. Ahead of it, a scan in walk order starts, up to kAheadJobs at a
// time: the listing of every folder it meets (descending into the listing
// once it came) and, for each file the walk is expected to fetch, its OPEN
// and STAT, and for a file of at most 32768 bytes (or one that is not a
// regular file) its READs too, one outstanding at a time. A larger file
// waits, open, for its turn, when it is read with the parallel readers.
// Data that came before its file's turn is held, kAheadFileBytes at most
// together; when that is reached nothing more is read ahead, and the file
// at its turn always goes on.
//
// A server that refuses an OPEN or a listing beside others gets it asked
// again with nothing else open, as a walk without reading ahead would ask
// it; if it then succeeds, nothing more of that kind is asked ahead in this
// walk (a server with few handles). A listing or an open file older than
// kAheadMaxAge at its turn is asked for again.
#pragma once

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
#include "mirror/read_plan.h"
#include "mirror/walk.h"
#include "platform/fs.h"
#include "sftp/client.h"

// What a listing counted against the bound, and what it kept.
struct Listing {
  std::vector<DirEntry> Entries;
  uint64_t CountedEntries = 0;
  uint64_t CountedBytes = 0;
};

// Counts one NAME reply's entries against `bound`, then keeps the usable.
Status addNames(Listing& out, const std::vector<sftp::NameEntry>& names, ListingBound bound, const std::string& path);
// One listing with nothing else under way on the session; with `ungzip`
// the ".gz" files in it are to be unpacked (their outputs take part in
// telling case twins apart).
Result<Listing> listDir(sftp::Client& client, const std::string& path, ListingBound bound, bool ungzip = false);

using WalkKey = std::vector<uint32_t>;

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

class AheadMachine {
 public:
  // `bound`: the walk's listing bound; a listing read ahead holds at most
  // kAheadBytes of it. Without a planner nothing is asked ahead. `ungzip`
  // as for listDir.
  AheadMachine(sftp::Client& client, ListingBound bound, EntryPlanner planner, bool ungzip = false);
  AheadMachine(const AheadMachine&) = delete;
  AheadMachine& operator=(const AheadMachine&) = delete;
  ~AheadMachine();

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

  // Ends everything under way: waits for the replies still due and closes
  // every handle.
  void stop();

 private:
  struct Job;
  struct Region;

  Job& start(bool folder, const WalkKey& key, const std::string& path, bool turn);
  void startRead(Job& j);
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
  bool othersBusy(const Job& j) const;
  size_t aheadJobs() const;
  static uint64_t recordCost(const Job& j);

  sftp::Client& client_;
  ListingBound bound_;
  EntryPlanner planner_;
  bool ungzip_;
  bool listingsOff_ = false, filesOff_ = false;
  // Jobs by their place; dropped ones with replies still due wait in
  // dropped_ until those came.
  std::map<WalkKey, std::unique_ptr<Job>> jobs_;
  std::vector<std::unique_ptr<Job>> dropped_;
  std::unordered_map<uint32_t, Job*> byRequest_;
  // Listings that grew old ahead, while they are asked for again.
  std::map<WalkKey, std::unique_ptr<Job>> aged_;
  std::map<WalkKey, Region> regions_;
  WalkKey walkAt_;
  uint64_t listingBytes_ = 0;   // listings read ahead, as counted
  uint64_t fileBytes_ = 0;      // file data read ahead, and room for the reads out
  std::vector<sftp::NameEntry> names_;
};

// Whether `a` lies within the folder at `folder` (or is it).
bool keyWithin(const WalkKey& a, const WalkKey& folder);
