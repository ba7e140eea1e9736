/*
 * Tests for the clocks. FixedClock turns a Unix instant in milliseconds plus a UTC offset into
 * local calendar fields and back. ScopedClock makes CurrentClock return a given clock until the
 * ScopedClock goes out of scope. SystemClock is checked against the TZ variable, and
 * TimeFormatUses24Hour is checked against strftime formats. The test that changes TZ and LC_ALL
 * puts them back at its end, so later tests see the process environment unchanged.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

namespace pelorin::platform {
namespace {

using std::chrono::milliseconds;

// Formats every field at a fixed width, so a whole LocalTime is compared as one string; the result
// is 23 characters, well inside the 64-byte buffer.
std::string Show(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

TEST(FixedClock, SameInstantInTwoTimeZones) {
  // 2024-03-15 06:30:05.250 UTC.
  const std::int64_t instant = 1710484205250;
  struct Case {
    int offsetSeconds;
    const char* local;
  };
  // The last offset is 19800 s, or 5:30, so 06:30:05 becomes 12:00:05. The -7 h case crosses
  // midnight backwards into the 14th.
  const Case cases[] = {
      {0, "2024-03-15 06:30:05.250"},
      {8 * 3600, "2024-03-15 14:30:05.250"},
      {-7 * 3600, "2024-03-14 23:30:05.250"},  // the day before
      {5 * 3600 + 1800, "2024-03-15 12:00:05.250"},
  };
  for (const Case& c : cases) {
    FixedClock clock(instant, c.offsetSeconds);
    EXPECT_EQ(Show(clock.Now()), c.local) << "offset " << c.offsetSeconds;
    // UnixTime is the whole seconds of the instant, 1710484205250 / 1000, whatever the offset.
    EXPECT_EQ(clock.UnixTime(), 1710484205) << "offset " << c.offsetSeconds;
    EXPECT_EQ(FixedClock::UnixMillisecondsOf(clock.Now(), c.offsetSeconds), instant)
        << "offset " << c.offsetSeconds;
  }
}

TEST(FixedClock, BeforeTheEpochAndAcrossALeapDay) {
  // Minus one millisecond lands on the last millisecond of the previous day and on UnixTime -1, so
  // both round down to the earlier time rather than toward zero.
  FixedClock clock(-1, 0);  // one millisecond before the epoch
  EXPECT_EQ(Show(clock.Now()), "1969-12-31 23:59:59.999");
  EXPECT_EQ(clock.UnixTime(), -1);

  const LocalTime leapDay{2024, 2, 29, 23, 59, 59, 500};
  clock.Set(FixedClock::UnixMillisecondsOf(leapDay));
  EXPECT_EQ(Show(clock.Now()), "2024-02-29 23:59:59.500");
  // Adding 500 ms to 23:59:59.500 on February 29 must give March 1, which checks that 2024 is
  // treated as a leap year.
  clock.Advance(milliseconds(500));
  EXPECT_EQ(Show(clock.Now()), "2024-03-01 00:00:00.000");
}

TEST(CurrentClock, InstalledClockIsUsedUntilRemoved) {
  // 86'400'000 ms is exactly one day after the epoch, so UnixTime is 86'400.
  FixedClock fixed(86'400'000, 0, /*uses24Hour=*/false);
  {
    ScopedClock installed(fixed);
    EXPECT_EQ(CurrentClock().UnixTime(), 86'400);
    EXPECT_FALSE(CurrentClock().Uses24HourClock());
  }
  // Once the ScopedClock is destroyed, CurrentClock is again a clock at the present time, far past
  // 1'700'000'000 seconds.
  EXPECT_NE(&CurrentClock(), &fixed);
  EXPECT_GT(CurrentClock().UnixTime(), 1'700'000'000);
}

TEST(SystemClock, AgreesWithTheTimeZone) {
  // In UTC the local fields are those of the Unix time.
  const char* previous = getenv("TZ");
  // The value is copied because setenv below may change the storage that getenv's pointer refers
  // to.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  SystemClock clock;
  const std::int64_t before = clock.UnixTime();
  const LocalTime now = clock.Now();
  const std::int64_t after = clock.UnixTime();
  // The fields read between two UnixTime calls, turned back into seconds, must fall between them,
  // and that only holds if Now used UTC.
  const std::int64_t fromFields = FixedClock::UnixMillisecondsOf(now) / 1000;
  EXPECT_GE(fromFields, before);
  EXPECT_LE(fromFields, after);
  // The "C" locale writes "%H:%M:%S".
  setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(clock.Uses24HourClock());
  unsetenv("LC_ALL");
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// "%%I" is a literal percent sign followed by I, so only %H counts there. Formats with no hour
// field at all, such as an empty string or a lone %, count as 24-hour. The O, E and - modifiers do
// not change which hour field is meant.
TEST(TimeFormatUses24Hour, LocaleTimeFormats) {
  struct Case {
    const char* format;
    bool uses24Hour;
  };
  const Case cases[] = {
      {"%H:%M:%S", true},
      {"%T", true},
      {"%k:%M", true},
      {"%I:%M:%S %p", false},
      {"%r", false},
      {"%l:%M %p", false},
      {"%p %I\xE6\x97\xB6%M", false},  // a marker before the hour
      {"%OI:%OM", false},
      {"%-I:%M", false},
      {"%EH:%M", true},
      {"%%I %H", true},
      {"", true},
      {"%", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeFormatUses24Hour(c.format), c.uses24Hour) << "\"" << c.format << "\"";
  }
}

}  // namespace
}  // namespace pelorin::platform
