/*
 * Runs the window's message pump on Win32. DispatchPending drains the thread's queue and turns a
 * WM_QUIT into a quit request. WaitUntil dispatches, then sleeps on the wake event and window
 * input until the deadline, then dispatches what arrived. WakeUp signals the event so that a
 * sleeping WaitUntil returns early.
 */
#include "winui/message_pump.h"

#include <algorithm>
#include <chrono>

namespace pelorin::winui {

Win32MessagePump::Win32MessagePump() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Win32MessagePump::~Win32MessagePump() {
  if (wake_ != nullptr) CloseHandle(wake_);
}

void Win32MessagePump::DispatchPending() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Posted again so that the outer GetMessage loop still sees WM_QUIT and ends the program.
      PostQuitMessage(static_cast<int>(message.wParam));
      RequestQuit();
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32MessagePump::WaitUntil(TimePoint deadline) {
  DispatchPending();
  if (QuitRequested()) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // Clamped so that the cast to DWORD never reaches INFINITE and never wraps.
  const DWORD timeout = static_cast<DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF));
  // If the event could not be created, the wait watches no handles and ends only on input or
  // timeout.
  const DWORD count = wake_ != nullptr ? 1 : 0;
  MsgWaitForMultipleObjectsEx(count, &wake_, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  DispatchPending();
}

void Win32MessagePump::WakeUp() {
  if (wake_ != nullptr) SetEvent(wake_);
}

}  // namespace pelorin::winui
