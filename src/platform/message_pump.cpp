#include "platform/message_pump.h"

namespace pelorin::platform {
namespace {

std::atomic<MessagePump*> g_installedPump{nullptr};

SleepingMessagePump& DefaultPump() {
  static SleepingMessagePump pump;
  return pump;
}

}  // namespace

void SleepingMessagePump::WaitUntil(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [this] { return QuitRequested(); });
}

void SleepingMessagePump::WakeUp() {
  // Taking the lock orders the flag (set before this call) against a waiter
  // that is between its check and its sleep, so the wake-up cannot be lost.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

MessagePump& CurrentMessagePump() {
  MessagePump* installed = g_installedPump.load();
  return installed != nullptr ? *installed : DefaultPump();
}

MessagePump* InstallMessagePump(MessagePump* pump) {
  return g_installedPump.exchange(pump);
}

}  // namespace pelorin::platform
