// The machine's clock and the user's time settings, over the system's time
// and locale routines.
#include <windows.h>

#include <chrono>

#include "platform/clock.h"

namespace pelorin::platform {

LocalTime SystemClock::Now() const {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  LocalTime now;
  now.year = st.wYear;
  now.month = st.wMonth;
  now.day = st.wDay;
  now.hour = st.wHour;
  now.minute = st.wMinute;
  now.second = st.wSecond;
  now.millisecond = st.wMilliseconds;
  return now;
}

std::int64_t SystemClock::UnixTime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SystemClock::Uses24HourClock() const {
  // LOCALE_ITIME: "0" for the 12-hour clock, "1" for the 24-hour clock.
  wchar_t value[4] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_ITIME, value, 4) <= 0) return true;
  return value[0] != L'0';
}

}  // namespace pelorin::platform
