/*
 * Turns one queued console line into the bytes of a journal datagram, or into nothing.
 * journalEntry trims the text first, then appends the fields one after another through addField,
 * which alone picks between the two encodings. No state is kept between calls, and
 * journalStreamMatches stands apart from that path.
 */
#include "platform/journal_entry.h"

#include <charconv>
#include <cstdint>

namespace {

void addField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    // The length goes out lowest byte first whatever the host's byte order, and leaves out the
    // closing line feed: "a\nb" gives 03 and seven zero bytes.
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += value;
  }
  out += '\n';
}

}  // namespace

int journalPriority(LineKind kind) {
  switch (kind) {
    case LineKind::Error:
      return kJournalErr;
    case LineKind::Run:
      return kJournalNotice;
    case LineKind::Info:
      break;
  }
  return kJournalInfo;
}

std::string_view journalMessage(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> journalEntry(const OutputEntry& e) {
  if (e.Status) return std::nullopt;
  // Only a view into e.Text; addField copies it into the result.
  std::string_view message = journalMessage(e.Text);
  if (message.empty()) return std::nullopt;
  std::string out;
  const TaskLabel* task = e.Tags.Task.get();
  out.reserve(message.size() + (task ? task->Name.size() + task->Host.size() : 0) + 96);
  addField(out, "MESSAGE", message);
  addField(out, "PRIORITY", std::to_string(journalPriority(e.Tags.Kind)));
  addField(out, "SYSLOG_IDENTIFIER", "pelmo");
  if (task) {
    addField(out, "PELMO_TASK", task->Name);
    addField(out, "PELMO_HOST", task->Host);
  }
  return out;
}

bool journalStreamMatches(std::string_view value, unsigned long long dev, unsigned long long ino) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view s, unsigned long long* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    // from_chars succeeds on a leading number and stops there, so "123456x" is refused only
    // because end falls short of the value's end.
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  unsigned long long d = 0, i = 0;
  return number(value.substr(0, colon), &d) && number(value.substr(colon + 1), &i) && d == dev && i == ino;
}
