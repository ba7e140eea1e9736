// The window's message pump: waits dispatch window messages, a quit request
// from another thread ends a wait at once, and a WM_QUIT met during a wait
// is kept for the main loop.
#include "winui/message_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pelorin::winui {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Number of WM_APP messages the window procedure has handled; it is reset before the first post,
// so the expected 1 and 2 count only this test's own messages.
int g_delivered = 0;

// Counts WM_APP and hands every other message to the default procedure, so creating and destroying
// the window behave normally.
LRESULT CALLBACK Count(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP) {
    ++g_delivered;
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(Win32MessagePump, WaitsDispatchAndQuitWakes) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = Count;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"PelorinPumpTest";
  RegisterClassW(&windowClass);
  // HWND_MESSAGE makes a message-only window: it is never shown but still takes posted messages.
  HWND window = CreateWindowExW(0, L"PelorinPumpTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);

  Win32MessagePump pump;
  g_delivered = 0;
  PostMessageW(window, WM_APP, 0, 0);
  pump.WaitUntil(Clock::now() + milliseconds(50));
  EXPECT_EQ(g_delivered, 1) << "a message waiting before the wait is dispatched";

  std::thread poster([window] {
    std::this_thread::sleep_for(milliseconds(50));
    PostMessageW(window, WM_APP, 0, 0);
  });
  auto start = Clock::now();
  // One wait may end before the poster's message arrives, so the wait is repeated until the second
  // delivery or until 3000 ms pass.
  while (g_delivered < 2 && Clock::now() - start < milliseconds(3000))
    pump.WaitUntil(Clock::now() + milliseconds(3000));
  poster.join();
  EXPECT_EQ(g_delivered, 2) << "a message arriving during the wait is dispatched";

  std::thread quitter([&pump] {
    std::this_thread::sleep_for(milliseconds(50));
    pump.RequestQuit();
  });
  start = Clock::now();
  // Only quitter's RequestQuit can end this one-hour wait early; the 2000 ms check below shows
  // that it did.
  pump.WaitUntil(start + std::chrono::hours(1));
  quitter.join();
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_TRUE(pump.QuitRequested());
  // The flag is cleared so the next check sees only the effect of WM_QUIT.
  pump.ClearQuit();

  // DispatchPending must set the quit flag yet leave WM_QUIT queued; the peek below finds it with
  // its code 7.
  PostQuitMessage(7);
  pump.DispatchPending();
  EXPECT_TRUE(pump.QuitRequested());
  MSG message{};
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u) << "the main loop still sees the quit";
  DestroyWindow(window);
}

}  // namespace
}  // namespace pelorin::winui
