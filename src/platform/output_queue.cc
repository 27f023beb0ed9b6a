#include "platform/output_queue.h"

#include <algorithm>
#include <utility>

namespace {

size_t cost(const OutputEntry& e) {
  return e.Status ? 0 : e.Text.size() + kHeldLineOverhead;
}

// The newest entry that is not a status print, if any.
OutputEntry* newestLine(OutputQueue& q) {
  for (auto it = q.Entries.rbegin(); it != q.Entries.rend(); ++it)
    if (!it->Status) return &*it;
  return nullptr;
}

}  // namespace

LineTags tagsOf(std::string_view text) {
  LineTags t;
  if (text.substr(0, 8) == "[Error] ") t.Kind = LineKind::Error;
  return t;
}

void pushLine(OutputQueue& q, std::string text, size_t bound) {
  LineTags tags = tagsOf(text);
  pushTaggedLine(q, std::move(text), std::move(tags), bound);
}

void pushTaggedLine(OutputQueue& q, std::string text, LineTags tags, size_t bound) {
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
    q.Entries.push_back(OutputEntry{{}, false, 1, {}});
  } else {
    q.Entries.push_back(OutputEntry{std::move(text), false, 0, std::move(tags)});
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
  q.Entries.push_back(OutputEntry{std::move(text), true, 0, {}});
}

std::optional<OutputEntry> takeNextEntry(OutputQueue& q) {
  auto lostLines = [](int64_t count) {
    std::string line = lostLinesLine(count);
    LineTags tags = tagsOf(line);
    return OutputEntry{std::move(line), false, 0, std::move(tags)};
  };
  if (q.Dropped > 0) {
    int64_t count = q.Dropped;
    q.Dropped = 0;
    return lostLines(count);
  }
  if (q.Entries.empty()) return std::nullopt;
  q.HeldBytes -= cost(q.Entries.front());
  OutputEntry e = std::move(q.Entries.front());
  q.Entries.pop_front();
  if (e.Lost > 0) return lostLines(e.Lost);
  return e;
}

std::optional<std::string> takeNext(OutputQueue& q) {
  auto e = takeNextEntry(q);
  if (!e) return std::nullopt;
  return std::move(e->Text);
}

std::string lostLinesLine(int64_t count) { return "[Error] 输出受阻，丢弃了 " + std::to_string(count) + " 行\n"; }
