// Interrupting a command-line run: Ctrl-C (SIGINT) or SIGTERM during a run
// ends it at its next wait, or aborts the transfer in progress, instead of
// killing the process in the middle of a write.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/message_pump.h"

namespace pelorin {

// While an InterruptWatcher lives, SIGINT and SIGTERM are taken by a thread
// of its own: the first one asks the pump it was given to quit
// (platform/message_pump.h), a second one ends the process at once with
// status 128 + the signal's number. The destructor restores the signal mask
// it found.
//
// Create it before any other thread of the process starts (threads inherit
// the blocked signals; an older thread could still take the signal and die
// of it). One watcher at a time.
class InterruptWatcher {
 public:
  // pump must outlive the watcher.
  explicit InterruptWatcher(platform::MessagePump& pump);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The number of the first signal taken; 0 when none came.
  int Signal() const { return signal_.load(); }

 private:
  platform::MessagePump& pump_;
  sigset_t watched_;
  sigset_t previous_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> signal_{0};
  std::thread thread_;
};

}  // namespace pelorin
