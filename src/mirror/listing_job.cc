// The listings of the prefetcher: OPENDIR, READDIR one at a time, done or
// failed; and the listing the walk takes at its turn.
#include "mirror/prefetch.h"

#include "mirror/prefetch_job.h"

using namespace prefetch;

void Prefetcher::onListingReply(Job& j, const sftp::Reply& r) {
  if (j.St == Job::Opening) {
    auto h = client_.handleOf(r);
    if (!h.ok()) {
      j.RetryAlone = (j.Beside && !verdict(r)) || h.error().Message == sftp::kRepeatedHandle;
      failJob(j, h.error());
      return;
    }
    j.HasHandle = true;
    j.Handle = std::move(h).value();
    j.St = Job::Reading;
    j.OpenReq = client_.queueReadDir(j.Handle);
    sent(j, j.OpenReq);
    return;
  }
  names_.clear();
  bool eof = false;
  Status st = client_.namesOf(r, names_, eof);
  if (st.ok() && eof) {
    closeHandle(j);
    j.St = Job::Done;
    j.Since = Clock::now();
    dropCaseTwins(j.L, ungzip_);
    auto reg = regions_.find(j.Key);
    if (reg != regions_.end() && !reg->second.Ready) {
      reg->second.Entries = j.L.Entries.data();
      reg->second.Count = j.L.Entries.size();
      reg->second.Ready = true;
    }
  } else if (st.ok()) {
    uint64_t before = j.L.CountedBytes;
    st = addNames(j.L, names_, j.Bound, j.Path);
    if (!j.Turn) j.Listed.add(j.L.CountedBytes - before);
    if (st.ok() && !j.Turn && listingBytes_ > kAheadBytes) st = Error{kDroppedText};
    if (!st.ok() && j.Ahead) j.TooMuch = true;
    if (st.ok()) {
      j.OpenReq = client_.queueReadDir(j.Handle);
      sent(j, j.OpenReq);
    }
  } else {
    // A listing that broke off beside others is asked again alone.
    j.RetryAlone = j.Beside;
  }
  if (!st.ok()) failJob(j, st.error());
  if (names_.capacity() > kKeptNames) std::vector<sftp::NameEntry>().swap(names_);
}

Result<Listing> Prefetcher::listing(const WalkKey& key, const std::string& path, ListingBound bound) {
  at(key);
  // Once the session is lost, nothing more of it is used, whatever came.
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  if (client_.handlesRepeated() && !serial_) goSerial();
  if (serial_) return listDir(client_, path, bound, ungzip_);
  auto alone = [&] {
    if (client_.handlesRepeated())
      goSerial();
    else
      quiesce();
    auto l = listDir(client_, path, bound, ungzip_);
    // A server that takes only so many listings at once.
    if (l.ok() && !serial_) listingsOff_ = true;
    return l;
  };
  for (;;) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && (!it->second->Folder || it->second->Path != path)) {
      drop(it);
      it = jobs_.end();
    }
    if (it == jobs_.end()) {
      start(true, key, path, true).Bound = bound;
      it = jobs_.find(key);
    }
    Job& j = *it->second;
    j.Turn = true;
    j.Record.clear();
    while (j.St == Job::Opening || j.St == Job::Reading)
      if (!step()) break;
    if (Trust t = j.St == Job::Done ? trust(j) : Trust::Sound; t != Trust::Sound) {
      drop(jobs_.find(key));
      // Listed through a handle the server gave to another file too; or the
      // session ended before that could be known.
      if (t == Trust::Unknown) return Error{sftp::kConnectionLost};
      return alone();
    }
    bool fresh = Clock::now() - j.Since <= maxAge();
    auto aged = aged_.find(key);
    if (aged != aged_.end() && j.St != Job::Opening && j.St != Job::Reading) {
      // Asked for again as it grew old: when nothing changed, what was asked
      // ahead from the old one stays (the scan stands on its entries).
      std::unique_ptr<Job> old = std::move(aged->second);
      aged_.erase(aged);
      old->Listed.clear();
      if (j.St == Job::Done && !client_.handleRepeated(old->OpenedBy) && sameEntries(j.L.Entries, old->L.Entries) &&
          old->L.CountedEntries <= bound.Entries && old->L.CountedBytes <= bound.Bytes) {
        jobs_.erase(it);
        return std::move(old->L);
      }
      for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
    }
    if (j.St == Job::Done && fresh && j.L.CountedEntries <= bound.Entries && j.L.CountedBytes <= bound.Bytes) {
      Listing out = std::move(j.L);
      jobs_.erase(it);  // the scan's region stays on the entries, now the walk's
      return out;
    }
    if (!client_.alive()) {
      drop(it);
      return Error{sftp::kConnectionLost};
    }
    if (j.St == Job::Failed && j.RetryAlone) {
      drop(it);
      return alone();
    }
    if (j.St == Job::Done && !fresh && j.Ahead) {
      // Too old: listed again. When nothing changed, what was asked ahead
      // from it stays (the scan still stands on its entries).
      std::unique_ptr<Job> old = std::move(it->second);
      jobs_.erase(it);
      old->Listed.clear();
      start(true, key, path, true).Bound = bound;
      Job& now = *jobs_[key];
      while (now.St == Job::Opening || now.St == Job::Reading)
        if (!step()) break;
      if (now.St == Job::Done && trust(now) == Trust::Sound && !client_.handleRepeated(old->OpenedBy) &&
          sameEntries(now.L.Entries, old->L.Entries) && old->L.CountedEntries <= bound.Entries &&
          old->L.CountedBytes <= bound.Bytes) {
        jobs_.erase(key);
        return std::move(old->L);
      }
      for (auto r = regions_.lower_bound(key); r != regions_.end() && keyWithin(r->first, key);) r = regions_.erase(r);
      continue;
    }
    // Read ahead under the tighter bound, too much to hold ahead, too old,
    // or more than the walk has left: listed again at its turn, under the
    // walk's bound. Otherwise the failure is the listing's.
    bool again = j.Ahead && (j.TooMuch || !fresh || j.St == Job::Done);
    if (!again) {
      Error e = j.Why ? *j.Why : listingTooLong(path);
      drop(it);
      return e;
    }
    drop(it);
  }
}
