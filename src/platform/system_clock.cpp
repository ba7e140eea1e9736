// The machine's clock and the locale's time settings, over the C library.
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include "platform/clock.h"

namespace pelorin::platform {
namespace {

// Owns a locale object of newlocale.
class LocaleHolder {
 public:
  explicit LocaleHolder(locale_t loc) : loc_(loc) {}
  ~LocaleHolder() {
    if (loc_ != locale_t{}) freelocale(loc_);
  }
  LocaleHolder(const LocaleHolder&) = delete;
  LocaleHolder& operator=(const LocaleHolder&) = delete;
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
};

}  // namespace

LocalTime SystemClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm fields{};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &fields);
  LocalTime now;
  now.year = fields.tm_year + 1900;
  now.month = fields.tm_mon + 1;
  now.day = fields.tm_mday;
  now.hour = fields.tm_hour;
  now.minute = fields.tm_min;
  now.second = fields.tm_sec;
  now.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
  return now;
}

std::int64_t SystemClock::UnixTime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::Uses24HourClock() const {
  // The locale the environment names, not the global C locale: the program
  // may never have called setlocale. An unknown locale name reads as "C".
  LocaleHolder user(newlocale(LC_TIME_MASK, "", locale_t{}));
  if (user.get() == locale_t{}) return true;
  const char* format = nl_langinfo_l(T_FMT, user.get());
  return format == nullptr || TimeFormatUses24Hour(format);
}

}  // namespace pelorin::platform
