// The window's message pump on Windows: dispatches the thread's waiting
// window messages, and waits without freezing the window
// (MsgWaitForMultipleObjects). A quit request from any thread wakes a wait
// through an event.
#pragma once

#include <windows.h>

#include "platform/message_pump.h"

namespace pelorin::winui {

class Win32MessagePump final : public platform::MessagePump {
 public:
  Win32MessagePump();
  ~Win32MessagePump() override;

  // Dispatches every message waiting for this thread. A WM_QUIT met here is
  // posted again for the main loop and counts as a quit request.
  void DispatchPending() override;
  void WaitUntil(TimePoint deadline) override;

 protected:
  void WakeUp() override;

 private:
  HANDLE wake_;  // auto-reset event; owned
};

}  // namespace pelorin::winui
