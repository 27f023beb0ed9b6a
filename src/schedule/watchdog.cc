/*
 * Compares each worker's latest mark with the one remembered from the look before, and yields one
 * line per stall.
 */
#include "schedule/watchdog.h"

std::string stallLine(std::string_view task) { return "[Error] 任务无响应: " + std::string(task) + "\n"; }

std::vector<std::string> checkStalls(const std::vector<ActivityMark>& marks, std::vector<StallWatch>& watches,
                                     int64_t now, int64_t limit) {
  if (watches.size() < marks.size()) watches.resize(marks.size());
  std::vector<std::string> lines;
  for (size_t i = 0; i < marks.size(); ++i) {
    const ActivityMark& m = marks[i];
    StallWatch& w = watches[i];
    // A changed time is a sign of life: forgetting the report lets the next stall be told again.
    if (m.Since != w.Since) {
      w.Since = m.Since;
      w.Reported = false;
    }
    if (!m.Busy || w.Reported || now - m.Since <= limit) continue;
    w.Reported = true;
    lines.push_back(stallLine(m.Label));
  }
  return lines;
}
