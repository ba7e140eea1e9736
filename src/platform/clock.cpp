#include "platform/clock.h"

#include <cctype>

namespace pelorin::platform {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, LocalTime& out) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<int>(yoe + era * 400 + (m <= 2));
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

const SystemClock& TheSystemClock() {
  static const SystemClock clock;
  return clock;
}

std::atomic<const Clock*> g_installedClock{nullptr};

}  // namespace

FixedClock::FixedClock(std::int64_t unixMilliseconds, int utcOffsetSeconds, bool uses24Hour)
    : unixMs_(unixMilliseconds), utcOffsetSeconds_(utcOffsetSeconds), uses24Hour_(uses24Hour) {}

std::int64_t FixedClock::UnixMillisecondsOf(const LocalTime& local, int utcOffsetSeconds) {
  const std::int64_t days = DaysFromCivil(local.year, local.month, local.day);
  const std::int64_t msOfDay =
      ((local.hour * 60LL + local.minute) * 60 + local.second) * 1000 + local.millisecond;
  return days * kMsPerDay + msOfDay - utcOffsetSeconds * 1000LL;
}

LocalTime FixedClock::Now() const {
  const std::int64_t localMs = unixMs_.load() + utcOffsetSeconds_ * 1000LL;
  const std::int64_t days = FloorDiv(localMs, kMsPerDay);
  std::int64_t msOfDay = localMs - days * kMsPerDay;
  LocalTime now;
  CivilFromDays(days, now);
  now.millisecond = static_cast<int>(msOfDay % 1000);
  msOfDay /= 1000;
  now.second = static_cast<int>(msOfDay % 60);
  msOfDay /= 60;
  now.minute = static_cast<int>(msOfDay % 60);
  now.hour = static_cast<int>(msOfDay / 60);
  return now;
}

std::int64_t FixedClock::UnixTime() const {
  return FloorDiv(unixMs_.load(), 1000);
}

const Clock& CurrentClock() {
  const Clock* installed = g_installedClock.load();
  return installed != nullptr ? *installed : TheSystemClock();
}

const Clock* InstallClock(const Clock* clock) {
  return g_installedClock.exchange(clock);
}

bool TimeFormatUses24Hour(std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    // Flags, field width and the E/O modifiers may stand between "%" and the
    // conversion ("%-I", "%OI").
    while (i < format.size() &&
           (format[i] == '_' || format[i] == '-' || format[i] == '0' || format[i] == '^' ||
            format[i] == '#' || std::isdigit(static_cast<unsigned char>(format[i])))) {
      ++i;
    }
    if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
    if (i >= format.size()) break;
    switch (format[i]) {
      case 'I':  // hour 01-12
      case 'l':  // hour 1-12
      case 'r':  // the 12-hour time with its marker
        return false;
      default:
        break;  // "%%" and everything else
    }
  }
  return true;
}

}  // namespace pelorin::platform
