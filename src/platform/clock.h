// The clock and the time settings of the user's locale.
//
// Each front end makes a clock (SystemClock) and passes it to what reads the
// time of day (time-stamp file names, upload-token deadlines); tests pass a
// FixedClock and get reproducible results. The text routines that take no
// clock (DateTimeText without one, EpochTimeText) read the installed one,
// CurrentClock(): the system clock unless a test installed another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace pelorin::platform {

// A local calendar date and time of day.
struct LocalTime {
  int year = 1970;
  int month = 1;        // 1 to 12
  int day = 1;          // 1 to 31
  int hour = 0;         // 0 to 23
  int minute = 0;       // 0 to 59
  int second = 0;       // 0 to 59 (60 only if the system reports a leap second)
  int millisecond = 0;  // 0 to 999
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current local date and time, with milliseconds.
  virtual LocalTime Now() const = 0;

  // The current time as whole seconds since 1970-01-01 00:00:00 UTC,
  // whatever the local time zone.
  virtual std::int64_t UnixTime() const = 0;

  // True when the user's locale writes times on the 24-hour clock, false
  // when it uses the 12-hour clock.
  virtual bool Uses24HourClock() const = 0;
};

// The clock of the machine: local time in the process's time zone (TZ), and
// the 24-hour setting of the locale named by the environment (LC_ALL,
// LC_TIME, LANG), read whether or not the program called setlocale.
class SystemClock final : public Clock {
 public:
  LocalTime Now() const override;
  std::int64_t UnixTime() const override;
  bool Uses24HourClock() const override;
};

// A clock that stands still until told to move, for tests. Thread-safe.
class FixedClock final : public Clock {
 public:
  // unixMilliseconds: the instant, in milliseconds since the Unix epoch (UTC).
  // utcOffsetSeconds: local time minus UTC (28800 for UTC+8).
  explicit FixedClock(std::int64_t unixMilliseconds, int utcOffsetSeconds = 0,
                      bool uses24Hour = true);

  // The clock that shows `local` in a zone utcOffsetSeconds east of UTC.
  static std::int64_t UnixMillisecondsOf(const LocalTime& local, int utcOffsetSeconds = 0);

  void Set(std::int64_t unixMilliseconds) { unixMs_ = unixMilliseconds; }
  void Advance(std::chrono::milliseconds by) { unixMs_ += by.count(); }
  void SetUses24Hour(bool uses24Hour) { uses24Hour_ = uses24Hour; }

  LocalTime Now() const override;
  std::int64_t UnixTime() const override;
  bool Uses24HourClock() const override { return uses24Hour_; }

 private:
  std::atomic<std::int64_t> unixMs_;
  const int utcOffsetSeconds_;
  std::atomic<bool> uses24Hour_;
};

// The clock in use: the system clock unless one was installed.
const Clock& CurrentClock();

// Installs `clock` as the current one (nullptr puts the system clock back)
// and returns the one installed before (nullptr for the system clock). The
// caller keeps ownership and keeps the clock alive while it is installed.
// Meant for start-up and tests; not to be raced against readers.
const Clock* InstallClock(const Clock* clock);

// Installs a clock for the lifetime of the object, then restores the
// previous one.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock) : previous_(InstallClock(&clock)) {}
  ~ScopedClock() { InstallClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// Whether a time format in the notation of strftime (the T_FMT of a locale,
// such as "%H:%M:%S" or "%I:%M:%S %p") shows the hour on the 24-hour clock.
// A format that shows no hour counts as 24-hour.
bool TimeFormatUses24Hour(std::string_view format);

}  // namespace pelorin::platform
