// What waits for standard output: the messages the program made that the
// console writer has not written yet. Run and error lines wait in the order
// they were made, up to a bound; a status line never waits behind another
// one, only the latest counts. While the output is stalled the oldest lines
// are dropped past the bound and counted, and the next message the writer
// takes says how many were lost. Pure bookkeeping; platform/console.cc
// guards it with a lock and feeds the writer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The most that held run and error lines take, their overhead counted:
// some eight thousand run lines, minutes of output of many busy tasks.
inline constexpr size_t kMaxHeldOutputBytes = 1u << 20;

// What a log beside the console needs to know of a line: its kind, and
// the task it belongs to, if any.
enum class LineKind : uint8_t {
  Info,   // the banner, the first-start notice
  Run,    // a run's start or completion
  Error,  // an error line
};
// The task a line belongs to: one record per task, shared by its lines, so
// a held line costs a pointer for it however long the name.
struct TaskLabel {
  std::string Name;
  std::string Host;  // as written in the task file
};
struct LineTags {
  LineKind Kind = LineKind::Info;
  std::shared_ptr<const TaskLabel> Task;  // none for a line of no task
};

// The kind of a line made without tags: an error line by its prefix.
LineTags tagsOf(std::string_view text);

struct OutputEntry {
  std::string Text;
  bool Status = false;  // a status print: replaced by the next one
  // Not a line but the place of Lost lines dropped there (too large for
  // the bound alone): its lost-lines line comes after the lines made
  // before them. Costs as much as an empty line.
  int64_t Lost = 0;
  LineTags Tags;
};

// What one held line costs besides its bytes: its record in the queue and
// the allocator's header of its buffer.
inline constexpr size_t kHeldLineOverhead = sizeof(OutputEntry) + 16;

struct OutputQueue {
  std::deque<OutputEntry> Entries;  // oldest first
  size_t HeldBytes = 0;             // the lines' bytes and overhead; status prints are not counted
  int64_t Dropped = 0;              // lines dropped ahead of every entry, not yet said
};

// Queues a run or error line. Past `bound` the oldest lines are dropped
// and counted; a line larger than `bound` on its own is dropped instead,
// and counted where it stood, so that lost-lines lines keep the order in
// which the lines were made.
void pushLine(OutputQueue& q, std::string text, size_t bound = kMaxHeldOutputBytes);
void pushTaggedLine(OutputQueue& q, std::string text, LineTags tags, size_t bound = kMaxHeldOutputBytes);

// Queues a status print; one not yet written is dropped, as the new one
// shows the same state later.
void pushStatus(OutputQueue& q, std::string text);

// The next message to write, oldest first, or nothing when none waits.
// Where lines were dropped, the lost-lines line takes their place.
std::optional<std::string> takeNext(OutputQueue& q);
// takeNext with the entry's kind and tags (a lost-lines line is an error
// line of no task).
std::optional<OutputEntry> takeNextEntry(OutputQueue& q);

// The error line that says `count` lines were lost while the output was
// stalled. Like the other error lines it starts without a line feed.
std::string lostLinesLine(int64_t count);
