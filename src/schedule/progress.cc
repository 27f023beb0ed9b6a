#include "schedule/progress.h"

#include <atomic>
#include <mutex>

#include "platform/activity.h"

namespace {
std::atomic<int64_t> gTotalDownloaded{0};
std::mutex gCurrFileMutex;
std::string gCurrFile;
}  // namespace

void addDownloaded() { gTotalDownloaded.fetch_add(1, std::memory_order_relaxed); }
int64_t totalDownloaded() { return gTotalDownloaded.load(std::memory_order_relaxed); }

void setCurrFile(std::string_view name) {
  activityMark();  // the walk moved on to the next entry
  std::string copy(name);  // allocate outside the lock
  std::lock_guard<std::mutex> lock(gCurrFileMutex);
  gCurrFile.swap(copy);
}

std::string currFile() {
  std::lock_guard<std::mutex> lock(gCurrFileMutex);
  return gCurrFile;
}
