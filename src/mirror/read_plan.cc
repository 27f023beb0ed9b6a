#include "mirror/read_plan.h"

#include <algorithm>

#include "sftp/protocol.h"

ReadPlan::ReadPlan(uint64_t size, size_t window) : size_(size), window_(window < 1 ? 1 : window) {}

bool ReadPlan::canIssue() const {
  if (outstanding_.size() >= window_) return false;
  // Rests of short replies lie below nextOffset_, inside the bytes already
  // allowed when their blocks went out.
  for (const ReadSpan& r : retry_)
    if (r.Offset < stopOffset_) return true;
  if (stopped_) return false;
  // A new block must end within the window past the first unwritten byte.
  if (nextOffset_ + sftp::kBlockSize > writeOffset_ + uint64_t{window_} * sftp::kBlockSize) return false;
  return nextOffset_ < size_ || !probing_;
}

ReadSpan ReadPlan::next() {
  while (!retry_.empty()) {
    ReadSpan r = retry_.front();
    retry_.pop_front();
    if (r.Offset < stopOffset_) return r;
  }
  ReadSpan s{nextOffset_, sftp::kBlockSize};
  nextOffset_ += sftp::kBlockSize;
  return s;
}

void ReadPlan::sent(uint32_t id, ReadSpan span) {
  if (span.Offset >= size_) probing_ = true;
  outstanding_.push_back({id, span});
}

std::optional<ReadPlan::Pending> ReadPlan::takePending(uint32_t id) {
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [id](const Pending& p) { return p.Id == id; });
  if (it == outstanding_.end()) return std::nullopt;
  Pending p = *it;
  outstanding_.erase(it);
  if (p.Span.Offset >= size_) probing_ = false;
  return p;
}

void ReadPlan::stopAt(uint64_t offset) {
  stopped_ = true;
  stopOffset_ = std::min(stopOffset_, offset);
  for (auto it = early_.begin(); it != early_.end();) {
    if (it->first >= stopOffset_) {
      heldBytes_ -= it->second.size();
      it = early_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ReadPlan::onData(uint32_t id, std::string_view data) {
  auto p = takePending(id);
  if (!p) return false;
  if (data.size() > p->Span.Len || data.empty()) {
    // An empty block that is not end of file would have us ask for ever.
    if (!error_) error_ = Error{data.empty() ? "sftp: server sent an empty block" : "sftp: server sent more data than asked for"};
    stopAt(p->Span.Offset);
    return true;
  }
  if (p->Span.Offset >= stopOffset_) return true;
  if (data.size() < p->Span.Len) {
    uint64_t rest = p->Span.Offset + data.size();
    retry_.push_front({rest, static_cast<uint32_t>(p->Span.Len - data.size())});
    // A short block past the reported size means the file grew; go on
    // reading after what has come.
  }
  if (p->Span.Offset == writeOffset_ && !direct_) {
    direct_.emplace(p->Span.Offset, data);
  } else if (p->Span.Offset >= writeOffset_) {
    hold(p->Span.Offset, data);
  }
  return true;
}

void ReadPlan::hold(uint64_t offset, std::string_view data) {
  heldBytes_ += data.size();
  // The rest of a short reply continues the piece before it, so that a
  // server answering in crumbs leaves one piece per block, not one per crumb.
  // Only within its block: a piece is given room for the rest of its block
  // when it starts, so appending never reallocates, and what is held never
  // takes more memory than the blocks it belongs to (a string grown by
  // appending may take twice its size).
  uint64_t blockEnd = (offset / sftp::kBlockSize + 1) * sftp::kBlockSize;
  auto next = early_.lower_bound(offset);
  if (next != early_.begin() && offset % sftp::kBlockSize != 0) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() == offset && prev->second.size() + data.size() <= prev->second.capacity()) {
      prev->second.append(data);
      return;
    }
  }
  std::string piece;
  piece.reserve(std::max<uint64_t>(data.size(), blockEnd - offset));
  piece.append(data);
  early_.emplace_hint(next, offset, std::move(piece));
}

uint64_t ReadPlan::heldCapacity() const {
  uint64_t sum = 0;
  for (const auto& [offset, piece] : early_) sum += piece.capacity();
  return sum;
}

bool ReadPlan::onEof(uint32_t id) {
  auto p = takePending(id);
  if (!p) return false;
  stopAt(p->Span.Offset);
  return true;
}

bool ReadPlan::onError(uint32_t id, Error e) {
  auto p = takePending(id);
  if (!p) return false;
  if (!error_) error_ = std::move(e);
  stopAt(p->Span.Offset);
  return true;
}

void ReadPlan::onWriteError(Error e) {
  if (!error_) error_ = std::move(e);
  stopAt(writeOffset_);
  retry_.clear();
  direct_.reset();
  early_.clear();
  heldBytes_ = 0;
}

std::optional<std::string_view> ReadPlan::writable() const {
  if (writeOffset_ >= stopOffset_) return std::nullopt;
  if (direct_ && direct_->first == writeOffset_) return direct_->second;
  auto it = early_.find(writeOffset_);
  if (it != early_.end()) return std::string_view(it->second);
  return std::nullopt;
}

void ReadPlan::consumed() {
  if (direct_ && direct_->first == writeOffset_) {
    writeOffset_ += direct_->second.size();
    direct_.reset();
    return;
  }
  auto it = early_.find(writeOffset_);
  if (it == early_.end()) return;
  writeOffset_ += it->second.size();
  heldBytes_ -= it->second.size();
  early_.erase(it);
}

Status ReadPlan::outcome() const {
  if (error_) return *error_;
  if (!finished()) return Error{"copy not finished"};
  return okStatus();
}

size_t requestBatch(size_t window, std::chrono::nanoseconds roundTrip, std::chrono::nanoseconds perBlock) {
  size_t pairs = std::min<size_t>(2, window);
  if (roundTrip.count() <= 0 || perBlock.count() <= 0) return pairs;
  // Rounded up: a line that carries a fraction of a block still needs one.
  uint64_t carried = static_cast<uint64_t>((roundTrip.count() + perBlock.count() - 1) / perBlock.count());
  uint64_t keep = 2 * carried + 2;
  if (keep >= window) return pairs;
  return std::max<size_t>(pairs, std::min<uint64_t>(window - keep, kMaxRequestBatch));
}
