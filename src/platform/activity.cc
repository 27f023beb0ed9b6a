#include "platform/activity.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Threads are told apart by id rather than by a thread_local slot: the
// mingw thread-local emulation is what once hung a fresh thread under
// wine, and a handful of workers makes the scan cheap.
struct Slot {
  std::thread::id Id;
  ActivityMark Mark;
};

std::mutex gMu;
std::vector<Slot>& slots() {
  static auto* s = new std::vector<Slot>;  // never freed: workers mark until the process ends
  return *s;
}

Slot* mine() {
  auto id = std::this_thread::get_id();
  for (Slot& s : slots())
    if (s.Id == id) return &s;
  return nullptr;
}

}  // namespace

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void activityRegister(std::string label) {
  int64_t now = monotonicNanos();
  std::lock_guard<std::mutex> lock(gMu);
  if (Slot* s = mine()) {
    s->Mark = ActivityMark{std::move(label), false, now};
    return;
  }
  slots().push_back(Slot{std::this_thread::get_id(), ActivityMark{std::move(label), false, now}});
}

void activityBusy(bool busy) {
  int64_t now = monotonicNanos();
  std::lock_guard<std::mutex> lock(gMu);
  if (Slot* s = mine()) {
    s->Mark.Busy = busy;
    s->Mark.Since = now;
  }
}

void activityMark() {
  int64_t now = monotonicNanos();
  std::lock_guard<std::mutex> lock(gMu);
  if (Slot* s = mine()) s->Mark.Since = now;
}

std::vector<ActivityMark> activitySnapshot() {
  std::lock_guard<std::mutex> lock(gMu);
  std::vector<ActivityMark> out;
  out.reserve(slots().size());
  for (const Slot& s : slots()) out.push_back(s.Mark);
  return out;
}
