#include "platform/output_queue.h"

#include <algorithm>
#include <utility>

namespace {

size_t cost(const OutputEntry& e) { return e.Status ? 0 : e.Text.size() + kHeldLineOverhead; }

// The newest entry that is not a status print, if any.
OutputEntry* newestLine(OutputQueue& q) {
  for (auto it = q.Entries.rbegin(); it != q.Entries.rend(); ++it)
    if (!it->Status) return &*it;
  return nullptr;
}

}  // namespace

void pushLine(OutputQueue& q, std::string text, size_t bound) {
  if (text.size() + kHeldLineOverhead > bound) {
    // It would push out everything and still not fit: lost where it stands.
    OutputEntry* last = newestLine(q);
    if (last == nullptr) {
      ++q.Dropped;
      return;
    }
    if (last->Lost > 0) {
      ++last->Lost;
      return;
    }
    q.Entries.push_back(OutputEntry{{}, false, 1});
  } else {
    q.Entries.push_back(OutputEntry{std::move(text), false, 0});
  }
  q.HeldBytes += cost(q.Entries.back());
  while (q.HeldBytes > bound) {
    // The oldest line goes; a status print ahead of it stays, it shows the
    // state as it is.
    auto oldest = std::find_if(q.Entries.begin(), q.Entries.end(), [](const OutputEntry& e) { return !e.Status; });
    q.HeldBytes -= cost(*oldest);
    q.Dropped += oldest->Lost > 0 ? oldest->Lost : 1;
    q.Entries.erase(oldest);
  }
}

void pushStatus(OutputQueue& q, std::string text) {
  auto old = std::find_if(q.Entries.begin(), q.Entries.end(), [](const OutputEntry& e) { return e.Status; });
  if (old != q.Entries.end()) q.Entries.erase(old);
  q.Entries.push_back(OutputEntry{std::move(text), true});
}

std::optional<std::string> takeNext(OutputQueue& q) {
  if (q.Dropped > 0) {
    std::string line = lostLinesLine(q.Dropped);
    q.Dropped = 0;
    return line;
  }
  if (q.Entries.empty()) return std::nullopt;
  q.HeldBytes -= cost(q.Entries.front());
  int64_t lost = q.Entries.front().Lost;
  std::string text = lost > 0 ? lostLinesLine(lost) : std::move(q.Entries.front().Text);
  q.Entries.pop_front();
  return text;
}

std::string lostLinesLine(int64_t count) { return "[Error] 输出受阻，丢弃了 " + std::to_string(count) + " 行\n"; }
