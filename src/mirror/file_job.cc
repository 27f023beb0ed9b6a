// The files of the prefetcher: OPEN and STAT, a small file read ahead one
// block at a time, a large one read at its turn through its ReadPlan; and
// the copy to the local file at its turn.
#include "mirror/prefetch.h"

#include "mirror/prefetch_job.h"

using namespace prefetch;

bool Prefetcher::roomFor(const Job& j) const {
  return j.Turn || fileBytes_ + readWant(j.Attrs, j.Offset) <= kAheadFileBytes;
}

void Prefetcher::startRead(Job& j) {
  j.St = Job::Reading;
  paused_.erase(j.Key);
  if (!j.Turn) j.ReadRoom.add(readWant(j.Attrs, j.Offset));
  sent(j, client_.queueRead(j.Handle, j.Offset, sftp::kBlockSize));
}

void Prefetcher::resumePaused() {
  while (!paused_.empty() && roomFor(*paused_.begin()->second)) startRead(*paused_.begin()->second);
}

void Prefetcher::afterOpen(Job& j) {
  if (j.Why) {
    j.St = Job::Failed;
  } else if (j.StatError) {
    // The copy fails at its turn, once the local file is made.
    j.St = Job::Done;
  } else if (j.large()) {
    j.St = Job::Waiting;
    if (j.Turn && j.Out) refillPlan(j);
  } else if (roomFor(j)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
    paused_[j.Key] = &j;
  }
}

void Prefetcher::writeTurn(Job& j, std::string_view data) {
  if (j.CopyError) return;
  if (auto w = writeAll(*j.Out, data.data(), data.size()); !w.ok()) {
    j.CopyError = w.error();
    j.WriteFailed = true;
    ++localFailures_;  // walk counts
  }
}

void Prefetcher::onFileReply(Job& j, const sftp::Reply& r) {
  if (j.St == Job::Opening) {
    if (r.Id == j.OpenReq) {
      auto h = client_.handleOf(r);
      if (h.ok()) {
        j.HasHandle = true;
        j.Handle = std::move(h).value();
      } else {
        j.RetryAlone = (j.Beside && !verdict(r)) || h.error().Message == sftp::kRepeatedHandle;
        j.Why = keptAhead(j.Turn, h.error());
      }
    } else {
      auto a = client_.attrsOf(r);
      if (a.ok()) {
        j.Attrs = *a;
      } else {
        j.StatVerdict = verdict(r);
        j.StatError = keptAhead(j.Turn, a.error());
      }
    }
    if (j.Due > 0) return;
    afterOpen(j);
    if (j.St == Job::Failed) closeHandle(j);
    return;
  }
  if (j.Plan) return onPlanReply(j, r);
  j.ReadRoom.clear();
  if (r.Type == static_cast<uint8_t>(sftp::Fxp::Data)) {
    std::string_view body = r.Body, data;
    if (!sftp::getString(body, data)) {
      j.CopyError = Error{"sftp: malformed data reply"};
    } else if (data.empty() || data.size() > sftp::kBlockSize) {
      // An empty block that is not end of file would have us ask for ever.
      j.CopyError =
          Error{data.empty() ? "sftp: server sent an empty block" : "sftp: server sent more data than asked for"};
    } else {
      if (j.Out) {
        writeTurn(j, data);
      } else {
        j.Held.append(data);
        j.HeldRoom.add(data.size());
        if (fileBytes_ > kAheadFileBytes) {
          // Past the bound: this one is fetched at its turn instead.
          j.TooMuch = true;
          j.St = Job::Done;
          release(j);
          return;
        }
      }
      j.Offset += data.size();
    }
  } else if (r.Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
    if (sftp::statusCode(r.Body) == sftp::kFxEof)
      j.Eof = true;
    else
      j.CopyError = keptAhead(j.Turn, sftp::statusError(r.Body));
  } else {
    j.CopyError = keptAhead(j.Turn, Error{"sftp: unexpected reply " + sftp::fxpName(r.Type) + " to read"});
  }
  if (j.Eof || j.CopyError) {
    j.St = Job::Done;
    // Nothing more is read: the handle goes back now, not at the turn.
    closeHandle(j);
  } else if (roomFor(j)) {
    startRead(j);
  } else {
    j.St = Job::Paused;
    paused_[j.Key] = &j;
  }
}

void Prefetcher::refillPlan(Job& j) {
  if (!j.Plan) {
    uint64_t size = j.Attrs.Size;
    j.Window = std::min(size / sftp::kBlockSize + 1, kMaxReaders) + 1;
    j.Plan = std::make_unique<ReadPlan>(size, j.Window);
    j.Batch = requestBatch(j.Window, {}, {});
    j.St = Job::Reading;
  }
  ReadPlan& plan = *j.Plan;
  for (;;) {
    // The block that just arrived still holds its place in the window until
    // it is written below, so a batch needs one free place more.
    bool refill = plan.outstanding() == 0 || j.Window - plan.outstanding() >= j.Batch + 1;
    while (refill && plan.canIssue()) {
      ReadSpan s = plan.next();
      uint32_t id = client_.queueRead(j.Handle, s.Offset, s.Len);
      plan.sent(id, s);
      sent(j, id);
    }
    // Written after the next requests are on their way, so the server is
    // never idle while we write.
    if (!client_.flush().ok()) return failAll();
    while (auto piece = plan.writable()) {
      if (auto w = writeAll(*j.Out, piece->data(), piece->size()); !w.ok()) {
        plan.onWriteError(w.error());
        j.WriteFailed = true;
        ++localFailures_;  // walk counts
        break;
      }
      plan.consumed();
    }
    // Writing may have opened the window that held the next request back.
    if (plan.finished() || plan.outstanding() > 0) return;
  }
}

void Prefetcher::onPlanReply(Job& j, const sftp::Reply& r) {
  ReadPlan& plan = *j.Plan;
  bool known = false;
  if (r.Type == static_cast<uint8_t>(sftp::Fxp::Data)) {
    if (r.RoundTrip.count() > 0) j.RoundTrip = std::min(j.RoundTrip, r.RoundTrip);
    if (j.Blocks++ == 0)
      j.FirstBlock = r.Arrived;
    else
      j.PerBlock = (r.Arrived - j.FirstBlock) / (j.Blocks - 1);
    if (j.RoundTrip != std::chrono::nanoseconds::max()) j.Batch = requestBatch(j.Window, j.RoundTrip, j.PerBlock);
    std::string_view body = r.Body, data;
    if (sftp::getString(body, data))
      known = plan.onData(r.Id, data);
    else
      known = plan.onError(r.Id, Error{"sftp: malformed data reply"});
  } else if (r.Type == static_cast<uint8_t>(sftp::Fxp::Status)) {
    if (sftp::statusCode(r.Body) == sftp::kFxEof)
      known = plan.onEof(r.Id);
    else
      known = plan.onError(r.Id, sftp::statusError(r.Body));
  } else {
    known = plan.onError(r.Id, Error{"sftp: unexpected reply " + sftp::fxpName(r.Type) + " to read"});
  }
  if (!known) return failAll();
  refillPlan(j);
}

Prefetcher::Job& Prefetcher::turnJob(const WalkKey& key, const std::string& rPath) {
  auto it = jobs_.find(key);
  if (it != jobs_.end() && (it->second->Folder || it->second->Path != rPath || it->second->TooMuch ||
                            Clock::now() - it->second->Since > maxAge())) {
    drop(it);
    it = jobs_.end();
  }
  if (it == jobs_.end()) {
    start(false, key, rPath, true);
    it = jobs_.find(key);
  }
  Job& j = *it->second;
  j.Turn = true;
  j.Record.clear();
  return j;
}

Prefetcher::Copied Prefetcher::copy(Job& j, const std::string& lPath, const OpenOutput& open) {
  while (j.St == Job::Opening)
    if (!step()) break;
  if (j.St == Job::Failed) return {j.Why ? *j.Why : Error{sftp::kConnectionLost}, j.RetryAlone && client_.alive()};
  // The walk's opener refuses a file another name reached.
  auto create = [&] { return open ? open(lPath) : createOrTruncate(lPath); };
  auto file = create();
  if (!file.ok()) {
    ++localFailures_;  // walk counts
    return {file.error(), false};
  }
  Status copied = okStatus();
  uint64_t written = 0;
  if (j.StatError) {
    copied = *j.StatError;
  } else {
    j.Out = &*file;
    j.HeldRoom.clear();
    j.ReadRoom.clear();
    writeTurn(j, j.Held);
    std::string().swap(j.Held);
    if (j.St == Job::Waiting) refillPlan(j);
    if (j.St == Job::Paused) startRead(j);
    while (!j.copyOver() && client_.alive()) {
      if (j.Due == 0) {
        if (j.Plan)
          refillPlan(j);
        else if (!j.Eof && !j.CopyError)
          startRead(j);
        if (j.Due == 0) break;
      }
      if (!step()) break;
    }
    if (j.CopyError)
      copied = *j.CopyError;
    else if (j.Plan)
      copied = j.Plan->finished() ? j.Plan->outcome() : Status(Error{sftp::kConnectionLost});
    else if (!j.Eof)
      copied = Error{sftp::kConnectionLost};
    written = j.Plan ? j.Plan->writtenBytes() : j.Offset;
    j.Out = nullptr;
  }
  Status closedLocal = file->close();
  if (!closedLocal.ok()) ++localFailures_;  // walk counts
  // Only the copy that stands counts its bytes, not one asked again alone.
  auto done = [&](Status st) {
    if (st.ok()) localBytes_ += static_cast<int64_t>(written);  // walk counts
    return Copied{std::move(st), false};
  };
  if (Trust t = trust(j); t != Trust::Sound) {
    // What came through a handle the server also gave to another file, or
    // data whose session ended before that could be known: left empty, so
    // that nothing wrong stays at the remote size whatever comes next.
    if (auto again = create(); again.ok()) (void)again->close();
    if (t == Trust::Unknown) return {Error{sftp::kConnectionLost}, false};
    return {Error{sftp::kRepeatedHandle}, client_.alive()};
  }
  if (!client_.alive()) return done(copied.ok() ? closedLocal : copied);
  if (!copied.ok()) {
    bool theFiles = j.WriteFailed || (j.StatError && j.StatVerdict);
    return {copied, j.Beside && !theFiles};
  }
  // An end of file short of the size, beside others: what would it be alone?
  if (j.Beside && j.Attrs.HasSize && written != j.Attrs.Size) return {Error{"sftp: end of file before its size"}, true};
  return done(closedLocal);
}

Status Prefetcher::fetch(const WalkKey& key, const std::string& rPath, const std::string& lPath,
                         const OpenOutput& open) {
  at(key);
  if (!client_.alive()) return Error{sftp::kConnectionLost};
  if (client_.handlesRepeated() && !serial_) goSerial();
  auto forget = [&] {
    if (auto f = jobs_.find(key); f != jobs_.end()) drop(f);
  };
  Job& j = turnJob(key, rPath);
  bool openFailed = j.St == Job::Failed;
  Copied c = copy(j, lPath, open);
  openFailed = openFailed || j.St == Job::Failed;
  if (c.Alone) {
    // Failed beside other requests: asked again with none open, as a walk
    // without reading ahead asks.
    forget();
    if (client_.handlesRepeated())
      goSerial();
    else
      quiesce();
    holdScan_ = true;
    Job& alone = start(false, key, rPath, true);
    c = copy(alone, lPath, open);
    holdScan_ = false;
    if (openFailed && alone.St != Job::Failed && !serial_) filesOff_ = true;  // a server with few handles
  }
  // Nothing depends on the remote close: its reply is not waited for.
  forget();
  resumePaused();
  return c.St;
}
