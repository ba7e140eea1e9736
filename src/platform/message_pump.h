// The message pump: dispatching the window's waiting events, and waiting a
// while without freezing the window.
//
// Each front end makes its pump and passes it to the work it starts: the
// window its wx pump (gui/wx_message_pump.h), the command line a sleeping
// one. The relink run waits only through the pump it was given, so that
// pump's quit request ends the run at its next wait: the window asks for it
// when it is closed in the middle of a run, the command line on Ctrl-C.
// The text routines that take no pump (Pause, ListFiles) use the installed
// one, CurrentMessagePump(): the sleeping one unless a test installed
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelorin::platform {

class MessagePump {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  MessagePump() = default;
  virtual ~MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Dispatches every event that is waiting now and returns; never blocks
  // waiting for new ones.
  virtual void DispatchPending() = 0;

  // Blocks until an event arrives, `deadline` passes or a quit is requested,
  // dispatching the events that arrive, without spinning the processor. It
  // may return before the deadline (after an event, or spuriously): callers
  // loop on their own condition, as Pause does.
  virtual void WaitUntil(TimePoint deadline) = 0;

  // Asks every wait in progress and every later one to end early. Safe from
  // any thread. The flag stays set until ClearQuit.
  void RequestQuit() {
    quit_ = true;
    WakeUp();
  }
  void ClearQuit() { quit_ = false; }
  bool QuitRequested() const { return quit_; }

 protected:
  // Wakes a WaitUntil in progress; called by RequestQuit from any thread.
  virtual void WakeUp() {}

 private:
  std::atomic<bool> quit_{false};
};

// The command line's pump: there are no window events, so it only sleeps.
// A quit request wakes a sleeping wait at once.
class SleepingMessagePump final : public MessagePump {
 public:
  void DispatchPending() override {}
  void WaitUntil(TimePoint deadline) override;

 protected:
  void WakeUp() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
};

// The pump in use: a SleepingMessagePump unless one was installed.
MessagePump& CurrentMessagePump();

// Installs `pump` as the current one (nullptr puts the sleeping one back) and
// returns the one installed before (nullptr for the default). The caller keeps
// ownership and keeps the pump alive while it is installed. Meant for
// start-up, shut-down and tests, on the thread that waits.
MessagePump* InstallMessagePump(MessagePump* pump);

// Installs a pump for the lifetime of the object, then restores the previous.
class ScopedMessagePump {
 public:
  explicit ScopedMessagePump(MessagePump& pump) : previous_(InstallMessagePump(&pump)) {}
  ~ScopedMessagePump() { InstallMessagePump(previous_); }
  ScopedMessagePump(const ScopedMessagePump&) = delete;
  ScopedMessagePump& operator=(const ScopedMessagePump&) = delete;

 private:
  MessagePump* previous_;
};

}  // namespace pelorin::platform
