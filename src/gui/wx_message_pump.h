// The window's message pump: dispatches the wx events that are waiting (GUI
// events and events queued to wx handlers) and waits on the wx event loop,
// asleep until an event or the deadline arrives.
//
// Use it on the GUI thread, after the wx application object exists: the
// application makes one and hands it to the window, which passes it to its
// runs (waits, downloads, uploads). The window's close handler calls
// pump.RequestQuit() to end a run at its next wait.
#pragma once

#include "platform/message_pump.h"

namespace pelorin::gui {

class WxMessagePump final : public platform::MessagePump {
 public:
  // Dispatches every waiting event, GUI and queued ones, without blocking.
  // Does nothing while no wx application object exists.
  void DispatchPending() override;

  // Waits on the active wx event loop (a temporary one when none runs) until
  // an event is dispatched, the deadline passes or a quit is requested. When
  // no event loop can be had (no wx application object) it falls back to
  // short sleeps, so it still never spins and never overruns the deadline by
  // more than a few milliseconds.
  void WaitUntil(TimePoint deadline) override;

 protected:
  // Wakes the event loop so that a wait in progress sees the quit request.
  void WakeUp() override;
};

}  // namespace pelorin::gui
