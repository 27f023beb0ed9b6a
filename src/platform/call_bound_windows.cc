#include "platform/call_bound_windows.h"

#include <atomic>
#include <vector>

#include "common/limits.h"

namespace {

struct Watched {
  uint64_t Id;
  DWORD Thread;
  ULONGLONG Deadline;  // GetTickCount64 milliseconds
  bool Fired;
};

SRWLOCK lock = SRWLOCK_INIT;
uint64_t nextId = 1;  // guarded by lock

// Guarded by lock. Never freed: the monitor may still be looking when the
// process runs its exit handlers.
std::vector<Watched>& watched() {
  static auto* w = new std::vector<Watched>;
  return *w;
}
std::atomic<int64_t> limitMs{std::chrono::milliseconds(limits::kFileCall).count()};

constexpr DWORD kPollMs = 250;

DWORD WINAPI monitor(void*) {
  for (;;) {
    Sleep(kPollMs);
    ULONGLONG now = GetTickCount64();
    AcquireSRWLockExclusive(&lock);
    // Under the lock, so a call's thread cannot have left its guard (it
    // takes the lock to do so): the id names the thread still in the call.
    // Cancelled again at every pass while it lasts: a call that does
    // several requests in turn may be between two at the first cancel.
    for (Watched& w : watched()) {
      if (now < w.Deadline) continue;
      HANDLE t = OpenThread(THREAD_TERMINATE, FALSE, w.Thread);
      if (t == nullptr) continue;
      if (CancelSynchronousIo(t)) w.Fired = true;
      CloseHandle(t);
    }
    ReleaseSRWLockExclusive(&lock);
  }
}

// Started on first use, with the system's own thread call: it runs for the
// life of the process.
void ensureMonitor() {
  static const bool started = [] {
    HANDLE t = CreateThread(nullptr, 64 * 1024, monitor, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (t == nullptr) return false;
    CloseHandle(t);
    return true;
  }();
  (void)started;
}

}  // namespace

CallBound::CallBound() {
  ensureMonitor();
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limitMs.load(std::memory_order_relaxed));
  AcquireSRWLockExclusive(&lock);
  id_ = nextId++;
  watched().push_back({id_, GetCurrentThreadId(), deadline, false});
  ReleaseSRWLockExclusive(&lock);
}

CallBound::~CallBound() {
  AcquireSRWLockExclusive(&lock);
  std::vector<Watched>& w = watched();
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i].Id == id_) {
      w[i] = w.back();
      w.pop_back();
      break;
    }
  ReleaseSRWLockExclusive(&lock);
}

bool CallBound::fired() const {
  AcquireSRWLockShared(&lock);
  bool f = false;
  for (const Watched& w : watched())
    if (w.Id == id_) f = w.Fired;
  ReleaseSRWLockShared(&lock);
  return f;
}

void setCallBoundLimit(std::chrono::milliseconds limit) { limitMs.store(limit.count(), std::memory_order_relaxed); }

std::chrono::milliseconds callBoundLimit() {
  return std::chrono::milliseconds(limitMs.load(std::memory_order_relaxed));
}
