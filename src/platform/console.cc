// The queue between the threads that make messages and the one that writes
// them; the system write itself is in console_posix.cc / console_windows.cc.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/log_sink.h"
#include "platform/output_queue.h"

namespace {

struct Shared {
  std::mutex Mu;
  std::condition_variable Queued;   // a message waits
  std::condition_variable Written;  // the writer found nothing more to write
  OutputQueue Queue;
  bool Writing = false;  // the writer is inside a write
  bool Queueing = false;  // consoleInit ran: a writer thread takes the messages
};

Shared& shared() {
  static auto* s = new Shared;  // never freed: threads write until the process ends
  return *s;
}

// The task the calling thread works for (consoleThreadTask).
std::shared_ptr<const TaskLabel>& threadTask() {
  thread_local std::shared_ptr<const TaskLabel> task;
  return task;
}

bool waiting(const OutputQueue& q) { return !q.Entries.empty() || q.Dropped > 0; }

template <class Push>
void enqueue(std::string_view text, Push push) {
  std::string copy(text);  // allocated before the lock, so the lock stays short
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.Mu);
    if (!s.Queueing) return consoleDeviceWrite(copy);
    push(s.Queue, std::move(copy));
  }
  s.Queued.notify_one();
}

}  // namespace

void consoleInit() {
  consoleDeviceInit();
  logSinkInit();
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.Mu);
  s.Queueing = true;
}

void consoleWrite(std::string_view text) {
  enqueue(text, [](OutputQueue& q, std::string line) { pushLine(q, std::move(line)); });
}

void consoleThreadTask(std::string_view name, std::string_view host) {
  threadTask() = std::make_shared<const TaskLabel>(TaskLabel{std::string(name), std::string(host)});
}

void consoleWrite(std::string_view text, LineKind kind) {
  LineTags tags{kind, threadTask()};
  enqueue(text, [&](OutputQueue& q, std::string line) { pushTaggedLine(q, std::move(line), std::move(tags)); });
}

void consoleStatus(std::string_view text) { enqueue(text, pushStatus); }

void consoleLastWords(std::string_view text) {
  consoleWrite(text);
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.Mu);
  s.Written.wait_for(lock, std::chrono::seconds(2), [&] { return !waiting(s.Queue) && !s.Writing; });
}

void consoleWriterLoop() {
  Shared& s = shared();
  for (;;) {
    // The program throws nothing itself; this guards only against running
    // out of memory in the standard library, which must cost one message,
    // not the output.
    try {
      OutputEntry next;
      {
        std::unique_lock<std::mutex> lock(s.Mu);
        s.Writing = false;
        if (!waiting(s.Queue)) s.Written.notify_all();
        // Every message wakes the writer; the limit only bounds the wait.
        if (!s.Queued.wait_for(lock, std::chrono::seconds(1), [&] { return waiting(s.Queue); })) continue;
        next = std::move(*takeNextEntry(s.Queue));
        s.Writing = true;
      }
      if (!logSinkTake(next)) consoleDeviceWrite(next.Text);
    } catch (...) {
    }
  }
}
