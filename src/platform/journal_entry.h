// One console line as one entry of systemd's journal, in its native
// protocol: one datagram of fields, "NAME=value\n", or for a value that
// holds a line feed "NAME\n", its length as 64 bits little-endian, the
// value and "\n". Pure formatting; journal_posix.cc sends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/output_queue.h"

// syslog's levels as the journal's PRIORITY takes them.
inline constexpr int kJournalErr = 3;
inline constexpr int kJournalNotice = 5;
inline constexpr int kJournalInfo = 6;

int journalPriority(LineKind kind);

// The line's text for MESSAGE: the line feeds around it and the carriage
// return of a status print removed.
std::string_view journalMessage(std::string_view text);

// The datagram for one line: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER=pelmo, and
// PELMO_TASK and PELMO_HOST for a line of a task. Nothing for a status
// print or a line that is empty once trimmed.
std::optional<std::string> journalEntry(const OutputEntry& e);

// Whether JOURNAL_STREAM's value ("device:inode", both decimal) names the
// file whose device and inode are these.
bool journalStreamMatches(std::string_view value, unsigned long long dev, unsigned long long ino);
