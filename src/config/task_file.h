// The task file "tasks.txt" in the working directory: the default file
// written on first start, and the reader that turns its lines into tasks.
// Both are used once, from start-up; the path-taking forms serve the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/task.h"

// The default file, byte for byte: the format comment and one example
// task, each line ended by a line feed.
extern const std::string_view kDefaultTaskFile;

// Writes kDefaultTaskFile to `path` (mode 0644, never over an existing
// file) when the file system says the path does not exist, then prints the
// first-start notice whatever the write's outcome. When the path exists, or
// the question fails for another reason, does nothing.
void ensureConfigAt(const std::string& path);

// ensureConfigAt for "tasks.txt".
void ensureConfig();

// Reads the tasks of the file at `path`, in file order. Never fails: a file
// that cannot be opened gives none, malformed lines are skipped, and a line
// of more than 65535 bytes ends the reading, keeping the tasks above it. One
// UTF-8 byte-order mark at the start of the file is skipped; a file that
// starts with a UTF-16 mark (little- or big-endian, as Windows PowerShell
// 5.1 and Notepad's "Unicode" save it) is decoded to UTF-8 as it is read,
// its line limit then counting the UTF-8 bytes.
// What the reading passed over without a word on the console: lines that
// hold no task (not blank, not a comment, fewer than eight fields), and
// tasks whose interval text was not understood (so read as no pause).
struct TaskFileReport {
  int64_t MalformedLines = 0;
  int64_t UnreadIntervals = 0;
};

std::vector<Task> parseTasksFrom(const std::string& path, TaskFileReport* report = nullptr);

// parseTasksFrom for "tasks.txt".
std::vector<Task> parseTasks(TaskFileReport* report = nullptr);
