// Time-stamp texts and paced waiting.
//
// A date-time value is a count of days since midnight at the start of
// 30 December 1899, the fraction being the time of day (the automation date):
// 45366.6041666667 is 2024-03-15 14:30:00. For a negative value the whole part
// counts the days backwards and the fraction is still the time of day:
// -1.25 is 1899-12-29 06:00:00.
//
// Now, the 24-hour setting and the waits come from the clock and the
// message pump the caller passes in (platform/clock.h,
// platform/message_pump.h); the forms without them read the installed ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

namespace platform {
class Clock;
class MessagePump;
}  // namespace platform

// The current local date and time of the current clock, in whole seconds, as
// a date-time value.
double NowDateTime();
double NowDateTime(const platform::Clock& clock);

// time as a text in one of four styles. Styles (date picture, time picture):
//   0 "yyyy年MM月dd日 " "hh时mm分ss秒"   1 "yyyy-MM-dd " "hh:mm:ss"
//   2 "yyyy/MM/dd " "hh/mm/ss"          3 "yyyyMMdd"    "hhmmss"
// (the Chinese characters in GB18030). A style outside 0 to 3 is style 0.
// part: 0 (and anything but 1 to 5) date and time; 1 the date alone, trimmed;
// 2 month and day ("MM月dd日", "MM-dd", "MM/dd", "MMdd"); 3 the time alone;
// 4 hour and minute; 5 minute and second. The hour is on the 24-hour clock
// when the user's locale uses it, otherwise 01 to 12 without a marker.
// time absent: now. The empty text when time cannot be converted.
// Example, style 3: "20240315143005" (24-hour), "20240315023005" (12-hour).
std::string DateTimeText(std::optional<double> time = std::nullopt, int style = 0, int part = 0);

// DateTimeText of now on clock, with clock's 24-hour setting.
std::string DateTimeText(const platform::Clock& clock, int style, int part);

// 1 when the user's locale uses the 24-hour clock, 0 for the 12-hour clock.
int LocaleUses24Hour();

// Formats time with a date picture and a time picture and returns the date
// text followed by the time text. Picture language: in the date picture
// "yyyy" (four-digit year), "yy" (two-digit year), "MM", "M" (month with and
// without leading zero), "dd", "d" (day); in the time picture "hh", "h"
// (12-hour clock, 1 to 12), "HH", "H" (24-hour clock), "mm", "m" (minute),
// "ss", "s" (second); every other character, multibyte ones included, is
// copied unchanged. A picture shorter than 3 bytes gives an empty part. With
// force24Hour "hh" and "h" use the 24-hour clock too. Seconds are rounded to
// the nearest whole second. The empty text when time is not a finite value
// between year 100 and year 9999 (-657434 to 2958465.99999...).
std::string FormatDateTime(double time, std::string_view datePicture, std::string_view timePicture,
                           bool force24Hour = false);

// Waits duration units while dispatching window events through the current
// message pump, so the window stays live and its handlers run during the
// wait. unit: 0 (or absent) milliseconds, 1 seconds, 2 minutes, 3 hours, any
// other value that many milliseconds. Lasts at least the asked time (at most
// about 30 years; zero or negative durations return at once after
// dispatching the waiting events). Returns true when the whole time passed,
// false when the pump's quit request (MessagePump::RequestQuit) ended the
// wait early, or was already set.
bool Pause(int duration, std::int64_t unit = 0);

// Pause of duration milliseconds through pump.
bool Pause(platform::MessagePump& pump, std::int64_t duration);

}  // namespace pelorin
