/*
 * Tests the date-time text helpers and Pause by installing fake clocks and message pumps through
 * scoped installers, so the code under test reads them as the current ones. Expected texts are
 * written in UTF-8 and turned into GB18030 bytes by Gb before comparing, because that is the
 * encoding the functions return. Value builds the fractional day count the functions take. The
 * Pause tests pair a pump that really waits with one that only records its first deadline and then
 * asks to quit, and they check timings against the steady clock with generous bounds.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/message_pump.h"

namespace pelorin {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// The GB18030 bytes of a UTF-8 literal.
std::string Gb(const std::string& utf8) {
  // The output buffer holds twice the input plus four bytes, and the unused tail is trimmed
  // afterwards: for a 2-byte input the buffer is 8 bytes, and if 2 bytes are written, outLeft is 6
  // and the result is resized to 2.
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  iconv(cd, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// A date-time value from calendar fields (days since 1899-12-30).
double Value(int days, int hour, int minute, int second) {
  // Whole days plus the time of day as a fraction of 86400 seconds. For example, 14:30:05 is
  // (14*60+30)*60+5 = 52205 seconds, so the value is about days + 0.604225.
  return days + ((hour * 60 + minute) * 60 + second) / 86400.0;
}
// This is the day value whose expected text in these tables is 2024-03-15.
constexpr int k20240315 = 45366;

// Styles outside 0 to 3 fall back to row 0, and parts outside 1 to 5 fall back to column 0. Style
// 7 with part 6 must therefore give the full text of style 0.
TEST(DateTimeText, EveryStyleAndPartOnTheTwentyFourHourClock) {
  // The time under test is passed in directly, so only the clock's hour setting affects the result
  // here.
  platform::FixedClock clock(0, 0, /*uses24Hour=*/true);
  platform::ScopedClock installed(clock);
  // Rows: styles 0 to 3; columns: parts 0 to 5.
  const char* expected[4][6] = {
      {"2024年03月15日 14时30分05秒", "2024年03月15日", "03月15日", "14时30分05秒", "14时30分",
       "30分05秒"},
      {"2024-03-15 14:30:05", "2024-03-15", "03-15", "14:30:05", "14:30", "30:05"},
      {"2024/03/15 14/30/05", "2024/03/15", "03/15", "14/30/05", "14/30", "30/05"},
      {"20240315143005", "20240315", "0315", "143005", "1430", "3005"},
  };
  const double time = Value(k20240315, 14, 30, 5);
  for (int style : {0, 1, 2, 3, 7, -1, 4}) {
    for (int part : {0, 1, 2, 3, 4, 5, 6, -1}) {
      const int row = style >= 0 && style <= 3 ? style : 0;
      const int column = part >= 1 && part <= 5 ? part : 0;
      EXPECT_EQ(DateTimeText(time, style, part), Gb(expected[row][column]))
          << "style " << style << " part " << part;
    }
  }
  // Leaving out both style and part must give the same text as style 0, part 0.
  EXPECT_EQ(DateTimeText(time), Gb(expected[0][0])) << "style and part absent";
}

// Under the 12-hour setting, hour 0 shows as 12, 13 as 01, 12 stays 12 and 23 becomes 11, with no
// morning or afternoon marker. The minutes-and-seconds part 5 is unaffected.
TEST(DateTimeText, TwelveHourClockShowsHoursOneToTwelveWithoutMarker) {
  platform::FixedClock clock(0, 0, /*uses24Hour=*/false);
  platform::ScopedClock installed(clock);
  struct Case {
    int hour, minute, second, style, part;
    const char* expected;
  };
  const Case cases[] = {
      {14, 30, 5, 3, 0, "20240315023005"}, {14, 30, 5, 1, 0, "2024-03-15 02:30:05"},
      {0, 30, 0, 1, 3, "12:30:00"},        {13, 30, 0, 1, 4, "01:30"},
      {12, 0, 0, 1, 4, "12:00"},           {23, 59, 59, 1, 3, "11:59:59"},
      {1, 5, 9, 0, 3, "01时05分09秒"},     {14, 30, 5, 1, 5, "30:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeText(Value(k20240315, c.hour, c.minute, c.second), c.style, c.part),
              Gb(c.expected))
        << c.hour << ":" << c.minute << ":" << c.second << " style " << c.style;
  }
  // The setting is read on each call, so switching the installed clock changes the next result:
  // 0:30 now shows 00. Plain ASCII needs no Gb conversion.
  clock.SetUses24Hour(true);
  EXPECT_EQ(DateTimeText(Value(k20240315, 0, 30, 0), 1, 3), "00:30:00");
}

// DateTimeText given no value and NowDateTime both read the installed clock in local time at an
// offset of 28800 seconds.
TEST(DateTimeText, NowIsTheClockInWholeSeconds) {
  // 14:30:05.999 in UTC+8: the milliseconds are dropped, not rounded.
  const platform::LocalTime local{2024, 3, 15, 14, 30, 5, 999};
  platform::FixedClock clock(platform::FixedClock::UnixMillisecondsOf(local, 8 * 3600), 8 * 3600);
  platform::ScopedClock installed(clock);
  EXPECT_EQ(DateTimeText(std::nullopt, 3), "20240315143005");
  // An exact equality check: the current value must carry whole seconds only, with no leftover
  // fraction from the 999 milliseconds.
  EXPECT_EQ(NowDateTime(), Value(k20240315, 14, 30, 5));
}

// This overload takes the clock as an argument and applies that clock's own hour setting, so 14:30
// becomes 02 and midnight becomes 12 under the 12-hour setting.
TEST(DateTimeText, PictureNamesComeFromTheClockGivenWithItsOwnHourSetting) {
  // The form that names pictures, on a clock passed in (none installed):
  // 14 digits, the hour as the clock's setting shows it.
  const struct {
    platform::LocalTime local;
    bool uses24Hour;
    const char* name;
  } cases[] = {
      {{2024, 3, 15, 14, 30, 5, 999}, true, "20240315143005"},
      {{2024, 3, 15, 14, 30, 5, 999}, false, "20240315023005"},
      {{2024, 3, 15, 0, 0, 0, 0}, true, "20240315000000"},
      {{2024, 3, 15, 0, 0, 0, 0}, false, "20240315120000"},
      {{2024, 12, 31, 23, 59, 59, 0}, false, "20241231115959"},
  };
  for (const auto& c : cases) {
    const platform::FixedClock clock(platform::FixedClock::UnixMillisecondsOf(c.local, 8 * 3600),
                                     8 * 3600, c.uses24Hour);
    EXPECT_EQ(DateTimeText(clock, 3, 0), c.name)
        << c.name << (c.uses24Hour ? " (24-hour)" : " (12-hour)");
  }
}

// Each case runs the date picture and then the time picture on one value. A negative value counts
// whole days back while its fraction is still the time: -1.25 gives one day back at 0.25 of a day,
// which is 06:00. A value of 0.9999999 of a day is about 86399.991 seconds, which rounds to 86400
// and carries into 03-16. Out-of-range, NaN or infinite values give empty text. A two-character
// picture yields nothing. Letters belonging to the other picture, and the trailing byte of each
// two-byte character, are copied as they stand.
TEST(FormatDateTime, CalendarConversionAndPictures) {
  struct Case {
    const char* name;
    double time;
    std::string datePicture, timePicture;
    bool force24;
    std::string expected;
  };
  const std::string date = "yyyy-MM-dd ";
  const std::string time = "HH:mm:ss";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"day zero", 0.0, date, time, false, "1899-12-30 00:00:00"},
      {"negative: days back, fraction still the time", -1.25, date, time, false,
       "1899-12-29 06:00:00"},
      {"minus one half", -0.5, date, time, false, "1899-12-30 12:00:00"},
      {"the day after the missing 1900-02-29", 61.0, date, time, false, "1900-03-01 00:00:00"},
      {"leap day", 45351.5, date, time, false, "2024-02-29 12:00:00"},
      {"rounded to the nearest second", Value(k20240315, 14, 30, 5) - 0.4 / 86400, date, time,
       false, "2024-03-15 14:30:05"},
      {"rounding carries into the next day", k20240315 + 0.9999999, date, time, false,
       "2024-03-16 00:00:00"},
      {"first day", -657434.0, date, time, false, "0100-01-01 00:00:00"},
      {"last second", 2958465 + 86399 / 86400.0, date, time, false, "9999-12-31 23:59:59"},
      {"before year 100", -657435.0, date, time, false, ""},
      {"after year 9999", 2958466.0, date, time, false, ""},
      {"not a number", nan, date, time, false, ""},
      {"infinite", inf, date, time, false, ""},
      {"short date picture is dropped", Value(k20240315, 14, 30, 5), "MM", "HH:mm", false, "14:30"},
      {"short time picture is dropped", Value(k20240315, 14, 30, 5), "yyyy", "ss", false, "2024"},
      {"both empty", Value(k20240315, 14, 30, 5), "", "", false, ""},
      {"12-hour midnight", Value(k20240315, 0, 30, 0), "", "hh:mm", false, "12:30"},
      {"forced 24-hour", Value(k20240315, 14, 30, 0), "", "hh:mm", true, "14:30"},
      {"forced 24-hour midnight", Value(k20240315, 0, 30, 0), "", "hh:mm", true, "00:30"},
      {"short forms", Value(k20240315 - 8, 9, 5, 7), "d/M/yy ", "h:m:s", false, "7/3/24 9:5:7"},
      {"letters of the other picture are copied", Value(k20240315, 9, 5, 7), "dd hh", "mm dd",
       false, "15 hh05 dd"},
      {"second byte of a two-byte character", Value(k20240315, 9, 5, 7), "\xB0\x64yyyy",
       "\x81\x6DHH", false,
       "\xB0\x64"
       "2024\x81\x6D"
       "09"},
  };
  // The last argument forces the 24-hour clock, so hh shows 14 and 00 instead of the 12-hour
  // values.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.time, c.datePicture, c.timePicture, c.force24), c.expected)
        << c.name;
  }
}

// A pump with a queue of events that other threads post, as a window's
// would be: WaitUntil sleeps until an event or the deadline and dispatches.
class QueuePump final : public platform::MessagePump {
 public:
  // The event is queued under the lock, but the notification is sent after the lock is released.
  void Post(std::function<void()> event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    wake_.notify_all();
  }
  // The lock is released around each event, so an event may Post without deadlocking. Events
  // posted while dispatching are run in the same loop.
  void DispatchPending() override {
    std::unique_lock lock(mutex_);
    while (!events_.empty()) {
      auto event = std::move(events_.front());
      events_.pop_front();
      lock.unlock();
      event();
      lock.lock();
    }
  }
  void WaitUntil(TimePoint deadline) override {
    {
      std::unique_lock lock(mutex_);
      // Returns when an event is queued, when a quit is requested, or when the deadline passes.
      // Pending events are dispatched in every case.
      wake_.wait_until(lock, deadline, [this] { return !events_.empty() || QuitRequested(); });
    }
    DispatchPending();
  }

 protected:
  // Taking and releasing the mutex before notifying means a waiter that has just checked the
  // predicate under the lock is already blocked when the notification arrives, so the wake-up is
  // not lost.
  void WakeUp() override {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> events_;
};

// The event is posted about 50 ms into a 300 ms pause. It must run during the pause, and the pause
// must not end early because of it.
TEST(Pause, HandlesAnEventPostedDuringTheWaitAndLastsTheAskedTime) {
  QueuePump pump;
  platform::ScopedMessagePump installed(pump);
  std::atomic<bool> pauseReturned{false};
  std::atomic<bool> handled{false};
  std::atomic<bool> handledBeforeReturn{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pump.Post([&] {
      handled = true;
      // This flag is true only if the event ran before Pause returned.
      handledBeforeReturn = !pauseReturned;
    });
  });
  const auto start = Steady::now();
  const bool result = Pause(300);
  pauseReturned = true;
  const auto elapsed = Steady::now() - start;
  poster.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(handledBeforeReturn) << "the event waited for the end of the pause";
  EXPECT_GE(elapsed, milliseconds(300)) << "an event ended the pause early";
}

// Records the deadline of the first wait, then asks to quit.
class DeadlinePump final : public platform::MessagePump {
 public:
  void DispatchPending() override {}
  // Only the first deadline is recorded. Requesting a quit makes Pause stop after this single wait
  // and return false.
  void WaitUntil(TimePoint deadline) override {
    if (!seen) {
      seen = true;
      firstDeadline = deadline;
    }
    RequestQuit();
  }
  bool seen = false;
  TimePoint firstDeadline;
};

// Unit 0 means milliseconds, and units 1, 2 and 3 mean seconds, minutes and hours. Any other
// positive unit counts milliseconds per step, so 4 steps of 25 give 100 ms. Two billion hours are
// capped at 10^12 ms.
TEST(Pause, UnitsGiveTheDeadline) {
  struct Case {
    int duration;
    std::int64_t unit;
    long long expectedMs;
  };
  const Case cases[] = {
      {250, 0, 250},
      {3, 1, 3'000},
      {2, 2, 120'000},
      {2, 3, 7'200'000},
      {4, 25, 100},
      {1000, 1000, 1'000'000},
      {2'000'000'000, 3, 1'000'000'000'000},  // capped at about 31 years
  };
  for (const Case& c : cases) {
    DeadlinePump pump;
    platform::ScopedMessagePump installed(pump);
    const auto start = Steady::now();
    EXPECT_FALSE(Pause(c.duration, c.unit)) << "ended by the quit request";
    ASSERT_TRUE(pump.seen) << c.duration << " unit " << c.unit;
    const auto ms = std::chrono::duration_cast<milliseconds>(pump.firstDeadline - start).count();
    EXPECT_GE(ms, c.expectedMs) << c.duration << " unit " << c.unit;
    // The deadline may lag the computed time by up to a second, which allows for scheduling delay.
    EXPECT_LE(ms, c.expectedMs + 1000) << c.duration << " unit " << c.unit;
  }
}

TEST(Pause, ZeroOrNegativeTimesReturnAtOnceAfterDispatching) {
  struct Case {
    int duration;
    std::int64_t unit;
  };
  // A zero or negative duration or unit returns true at once, as does a single millisecond. The
  // event already queued must still be dispatched.
  for (const Case& c : {Case{0, 0}, Case{-5, 0}, Case{5, -1000}, Case{1, 0}}) {
    QueuePump pump;
    platform::ScopedMessagePump installed(pump);
    bool handled = false;
    pump.Post([&] { handled = true; });
    const auto start = Steady::now();
    EXPECT_TRUE(Pause(c.duration, c.unit));
    EXPECT_LT(Steady::now() - start, milliseconds(500)) << c.duration << " unit " << c.unit;
    EXPECT_TRUE(handled) << c.duration << " unit " << c.unit;
  }
}

TEST(Pause, QuitRequestEndsTheSleepingWaitEarly) {
  // No pump is installed here, so the default pump is used, and a quit request from another thread
  // must interrupt its 20-second wait.
  platform::MessagePump& pump = platform::CurrentMessagePump();  // the command line's
  std::thread quitter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pump.RequestQuit();
  });
  const auto start = Steady::now();
  const bool result = Pause(20, 1);  // 20 seconds
  const auto elapsed = Steady::now() - start;
  quitter.join();
  EXPECT_FALSE(result);
  EXPECT_LT(elapsed, milliseconds(5000));
  // The quit request persists until it is cleared, so a later Pause also returns false. After
  // ClearQuit, Pause returns true again.
  EXPECT_FALSE(Pause(1, 1)) << "a quit request stays until cleared";
  pump.ClearQuit();
  EXPECT_TRUE(Pause(10));
}

}  // namespace
}  // namespace pelorin
