/*
 * Checks that SleepingMessagePump waits until its deadline unless a quit is requested, from the
 * same thread or from another one, and that the quit flag stays set until ClearQuit. It also
 * checks that ScopedMessagePump changes what CurrentMessagePump returns only for the life of its
 * scope.
 */
#include "platform/message_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pelorin::platform {
namespace {

using std::chrono::milliseconds;

TEST(SleepingMessagePump, WaitsUntilTheDeadlineOrAQuitRequest) {
  SleepingMessagePump pump;
  const auto start = std::chrono::steady_clock::now();
  pump.WaitUntil(start + milliseconds(80));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(80));

  // The quit is requested before the wait starts, so the one-hour wait must return at once. The
  // 1000 ms bound leaves room for a slow machine.
  pump.RequestQuit();
  const auto again = std::chrono::steady_clock::now();
  pump.WaitUntil(again + std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - again, milliseconds(1000));
  EXPECT_TRUE(pump.QuitRequested());
  pump.ClearQuit();
  EXPECT_FALSE(pump.QuitRequested());
}

TEST(SleepingMessagePump, QuitFromAnotherThreadWakesTheWait) {
  SleepingMessagePump pump;
  std::thread quitter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pump.RequestQuit();
  });
  const auto start = std::chrono::steady_clock::now();
  pump.WaitUntil(start + std::chrono::hours(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The thread captures pump by reference, so it is joined before the checks and never outlives
  // the pump.
  quitter.join();
  EXPECT_LT(elapsed, milliseconds(5000));
}

TEST(CurrentMessagePump, InstalledPumpIsUsedUntilRemoved) {
  SleepingMessagePump mine;
  MessagePump* const before = &CurrentMessagePump();
  {
    ScopedMessagePump installed(mine);
    EXPECT_EQ(&CurrentMessagePump(), &mine);
  }
  EXPECT_EQ(&CurrentMessagePump(), before);
}

}  // namespace
}  // namespace pelorin::platform
