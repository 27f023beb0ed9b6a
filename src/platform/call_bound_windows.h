// A bound on one blocking system call of the calling thread. The file calls
// of a worker go to whatever the local folder is on, a network share among
// them, and a share that stops answering holds the call in the redirector
// for as long as it keeps retrying. A monitor thread cancels every call
// that has run past its bound with CancelSynchronousIo, and the call then
// fails; the caller asks fired() to tell that from other failures.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>

class CallBound {
 public:
  CallBound();
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  // The monitor cancelled the calling thread's call at least once.
  bool fired() const;

 private:
  uint64_t id_;
};

// The bound for calls started from now on; limits::kFileCall unless a test
// shortens it.
void setCallBoundLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds callBoundLimit();
