// A file call that never returns by itself (a pipe nobody writes to or
// reads from stands in for a share that stopped answering) fails once its
// bound has passed, and the bound leaves the thread's next calls alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "platform/call_bound_windows.h"
#include "platform/fs.h"

using namespace std::chrono_literals;

namespace {

// Both ends of a local pipe with `buffer` bytes of room, the client end
// as a File the way the file functions get one.
struct Pipe {
  HANDLE Server = INVALID_HANDLE_VALUE;
  File Client;
  explicit Pipe(DWORD buffer) {
    static std::atomic<int> n{0};
    std::wstring name = L"\\\\.\\pipe\\pelmo-bound-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(n++);
    Server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, buffer, buffer, 0,
                              nullptr);
    HANDLE c = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c != INVALID_HANDLE_VALUE) Client = File(reinterpret_cast<intptr_t>(c));
  }
  ~Pipe() {
    if (Server != INVALID_HANDLE_VALUE) CloseHandle(Server);
  }
  bool ok() const { return Server != INVALID_HANDLE_VALUE && Client.isOpen(); }
  // Whatever the client side waits for: a byte to read and room to write.
  void release() {
    DWORD done = 0;
    WriteFile(Server, "x", 1, &done, nullptr);
    char sink[4096];
    DWORD avail = 0;
    while (PeekNamedPipe(Server, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(Server, sink, sizeof sink, &done, nullptr) && done > 0) {
    }
  }
};

struct ShortBound {
  explicit ShortBound(std::chrono::milliseconds l) { setCallBoundLimit(l); }
  ~ShortBound() { setCallBoundLimit(limits::kFileCall); }
};

// Runs each call on a thread of its own and gives them `wait` to return;
// calls still blocked after that are released through their pipes so the
// test ends either way.
bool returnWithin(const std::vector<std::function<void()>>& calls, std::vector<Pipe*> pipes,
                  std::chrono::milliseconds wait) {
  std::atomic<size_t> done{0};
  std::vector<std::thread> threads;
  for (const auto& call : calls)
    threads.emplace_back([&] {
      call();
      ++done;
    });
  auto until = std::chrono::steady_clock::now() + wait;
  while (done < calls.size() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  bool inTime = done == calls.size();
  while (done < calls.size()) {
    for (Pipe* p : pipes) p->release();
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  return inTime;
}

TEST(CallBoundWindows, BlockedReadsAndWritesFailAfterTheBound) {
  ShortBound bound(1s);
  const std::string late = ": no answer from the file system within 1 s";

  Pipe r(4096);
  ASSERT_TRUE(r.ok());
  Result<size_t> got = size_t{0};
  char buf[16];
  ASSERT_TRUE(returnWithin({[&] { got = readSome(r.Client, buf, sizeof buf); }}, {&r}, 30s));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message, "read file" + late);

  // A full pipe: the write waits for a reader that never comes.
  Pipe w(1);
  ASSERT_TRUE(w.ok());
  const std::string block(256 * 1024, 'b');
  Status wrote = okStatus();
  ASSERT_TRUE(returnWithin({[&] { wrote = writeAll(w.Client, block.data(), block.size()); }}, {&w}, 30s));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().Message, "write file" + late);
}

TEST(CallBoundWindows, SeveralThreadsAtOnceAndTheirNextCalls) {
  ShortBound bound(1s);
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 4; ++i) {
    pipes.push_back(std::make_unique<Pipe>(4096));
    ASSERT_TRUE(pipes.back()->ok());
  }
  std::vector<std::string> outcome(pipes.size());
  std::vector<std::function<void()>> calls;
  std::vector<Pipe*> held;
  for (size_t i = 0; i < pipes.size(); ++i) {
    held.push_back(pipes[i].get());
    calls.push_back([&, i] {
      char b[8];
      auto first = readSome(pipes[i]->Client, b, sizeof b);
      outcome[i] = first.ok() ? "read" : first.error().Message;
      // The same thread's next call, with data waiting, is not cancelled.
      DWORD put = 0;
      WriteFile(pipes[i]->Server, "abc", 3, &put, nullptr);
      auto second = readSome(pipes[i]->Client, b, sizeof b);
      outcome[i] += second.ok() ? " then " + std::string(b, *second) : " then " + second.error().Message;
    });
  }
  ASSERT_TRUE(returnWithin(calls, held, 30s));
  for (const std::string& o : outcome) EXPECT_EQ(o, "read file: no answer from the file system within 1 s then abc");
}

TEST(CallBoundWindows, CallsThatReturnInTimeAreUntouched) {
  ShortBound bound(1s);
  Pipe p(4096);
  ASSERT_TRUE(p.ok());
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(p.Server, "hello", 5, &put, nullptr));
  char b[8];
  auto got = readSome(p.Client, b, sizeof b);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ(std::string(b, *got), "hello");
  // Past the bound after the call returned: nothing is cancelled later.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(WriteFile(p.Server, "again", 5, &put, nullptr));
  got = readSome(p.Client, b, sizeof b);
  ASSERT_TRUE(got.ok()) << got.error().Message;
  EXPECT_EQ(std::string(b, *got), "again");
}

}  // namespace
