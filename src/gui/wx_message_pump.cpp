#include "gui/wx_message_pump.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace pelorin::gui {
namespace {

using Clock = std::chrono::steady_clock;

// The running event loop, or a temporary one activated for the duration of
// the object (before the main loop starts, or where none ever runs).
class ActiveLoop {
 public:
  ActiveLoop() : loop_(wxEventLoopBase::GetActive()) {
    if (loop_ == nullptr && wxTheApp != nullptr && wxTheApp->GetTraits() != nullptr) {
      owned_.reset(wxTheApp->GetTraits()->CreateEventLoop());
      loop_ = owned_.get();
      if (loop_ != nullptr) activator_ = std::make_unique<wxEventLoopActivator>(loop_);
    }
  }
  ~ActiveLoop() { activator_.reset(); }  // deactivate before the loop goes
  ActiveLoop(const ActiveLoop&) = delete;
  ActiveLoop& operator=(const ActiveLoop&) = delete;

  wxEventLoopBase* get() const { return loop_; }

 private:
  wxEventLoopBase* loop_;
  std::unique_ptr<wxEventLoopBase> owned_;
  std::unique_ptr<wxEventLoopActivator> activator_;
};

}  // namespace

void WxMessagePump::DispatchPending() {
  if (wxTheApp == nullptr) return;
  ActiveLoop loop;
  // Native events, then the events queued to wx handlers, then one round of
  // idle processing (which repaints and updates the controls' states).
  if (loop.get() != nullptr) loop.get()->YieldFor(wxEVT_CATEGORY_ALL);
}

void WxMessagePump::WaitUntil(TimePoint deadline) {
  const auto now = Clock::now();
  if (now >= deadline || QuitRequested()) return;
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  ActiveLoop loop;
  if (loop.get() == nullptr) {
    // No event loop to sleep on: short sleeps, so that the caller dispatches
    // between them and never overruns its deadline by much.
    std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(10)));
    return;
  }
  // Sleeps in the toolkit until one event is dispatched or the time is up.
  const auto timeout =
      std::min<std::chrono::milliseconds::rep>(remaining.count(), 24L * 3600 * 1000);
  // -1: the time ran out. Otherwise an event was dispatched (a loop that is
  // not running reports that as 0); whatever it queued for wx handlers goes
  // too.
  if (loop.get()->DispatchTimeout(static_cast<unsigned long>(timeout)) != -1) {
    loop.get()->YieldFor(wxEVT_CATEGORY_ALL);
  }
}

void WxMessagePump::WakeUp() {
  if (wxTheApp != nullptr) wxTheApp->WakeUpIdle();
}

}  // namespace pelorin::gui
