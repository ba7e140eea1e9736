#include "util/time_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"
#include "platform/message_pump.h"
#include "util/text.h"

namespace pelorin {
namespace {

namespace chrono = std::chrono;

// Day 0 of the date-time value, counted from 1970-01-01.
constexpr std::int64_t kDay0 = -25569;
constexpr double kFirstValue = -657434.0;  // 0100-01-01
constexpr double kEndValue = 2958466.0;    // 10000-01-01

// The pictures of the four styles. The Chinese characters are GB18030 bytes in
// octal (an octal escape ends after three digits, a hex one would run on into
// a following "dd"): 年 304 352, 月 324 302, 日 310 325, 时 312 261,
// 分 267 326, 秒 303 353.
struct StylePictures {
  std::string_view date;
  std::string_view time;
  std::string_view monthDay;
  std::string_view hourMinute;
  std::string_view minuteSecond;
};

constexpr StylePictures kStyles[] = {
    {"yyyy\304\352MM\324\302dd\310\325 ", "hh\312\261mm\267\326ss\303\353", "MM\324\302dd\310\325",
     "hh\312\261mm\267\326", "mm\267\326ss\303\353"},
    {"yyyy-MM-dd ", "hh:mm:ss", "MM-dd", "hh:mm", "mm:ss"},
    {"yyyy/MM/dd ", "hh/mm/ss", "MM/dd", "hh/mm", "mm/ss"},
    {"yyyyMMdd", "hhmmss", "MMdd", "hhmm", "mmss"},
};

struct Fields {
  int year, month, day, hour, minute, second;
};

// Converts a date-time value to calendar fields, rounding to the nearest
// second. False when the value is not finite or outside years 100 to 9999.
bool ToFields(double time, Fields& out) {
  if (!std::isfinite(time) || time < kFirstValue || time >= kEndValue) return false;
  // The whole part counts days (towards zero); the fraction's size is the
  // time of day whatever the sign: -1.25 is 06:00 on day -1.
  const double whole = std::trunc(time);
  std::int64_t day = static_cast<std::int64_t>(whole);
  std::int64_t secondOfDay = std::llround(std::fabs(time - whole) * 86400.0);
  if (secondOfDay >= 86400) {
    secondOfDay -= 86400;
    ++day;
  }
  const chrono::year_month_day date{chrono::sys_days{chrono::days{day + kDay0}}};
  out.year = static_cast<int>(date.year());
  out.month = static_cast<int>(static_cast<unsigned>(date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(date.day()));
  if (out.year < 100 || out.year > 9999) return false;
  out.hour = static_cast<int>(secondOfDay / 3600);
  out.minute = static_cast<int>(secondOfDay / 60 % 60);
  out.second = static_cast<int>(secondOfDay % 60);
  return true;
}

void AppendNumber(std::string& out, int value, int width) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
}

// The value a run of `letter` stands for, with the number of letters it
// takes (at most `run`) and the width of the number; false when the letter
// is no field of this kind of picture.
bool Field(char letter, std::size_t run, bool datePicture, const Fields& f, bool force24Hour,
           int& value, std::size_t& taken, int& width) {
  taken = run >= 2 ? 2 : 1;
  width = static_cast<int>(taken);
  if (datePicture) {
    switch (letter) {
      case 'y':
        if (run >= 4) {
          taken = 4;
          width = 4;
          value = f.year;
        } else {
          value = f.year % 100;
        }
        return true;
      case 'M':
        value = f.month;
        return true;
      case 'd':
        value = f.day;
        return true;
      default:
        return false;
    }
  }
  switch (letter) {
    case 'h':
      value = force24Hour ? f.hour : (f.hour % 12 == 0 ? 12 : f.hour % 12);
      return true;
    case 'H':
      value = f.hour;
      return true;
    case 'm':
      value = f.minute;
      return true;
    case 's':
      value = f.second;
      return true;
    default:
      return false;
  }
}

std::string FormatPicture(std::string_view picture, bool datePicture, const Fields& f,
                          bool force24Hour) {
  std::string out;
  std::size_t i = 0;
  while (i < picture.size()) {
    const unsigned char c = static_cast<unsigned char>(picture[i]);
    if (c >= 0x80) {
      // A two-byte character: its second byte may look like a picture letter.
      const std::size_t n = i + 1 < picture.size() ? 2 : 1;
      out.append(picture.substr(i, n));
      i += n;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == picture[i]) ++run;
    int value = 0;
    std::size_t taken = 0;
    int width = 0;
    if (Field(picture[i], run, datePicture, f, force24Hour, value, taken, width)) {
      AppendNumber(out, value, width);
      i += taken;
    } else {
      out.push_back(picture[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

double NowDateTime() {
  return NowDateTime(platform::CurrentClock());
}

double NowDateTime(const platform::Clock& clock) {
  const platform::LocalTime now = clock.Now();
  const chrono::sys_days date{chrono::year{now.year} / now.month / now.day};
  const std::int64_t day = date.time_since_epoch().count() - kDay0;
  const int secondOfDay = (now.hour * 60 + now.minute) * 60 + now.second;
  return static_cast<double>(day) + secondOfDay / 86400.0;
}

namespace {

std::string DateTimeTextOf(double value, int style, int part, bool uses24Hour) {
  const StylePictures& pictures = kStyles[style >= 0 && style <= 3 ? style : 0];
  std::string date;
  std::string clock;
  switch (part) {
    case 1:
      date = TrimText(pictures.date);
      break;
    case 2:
      date = pictures.monthDay;
      break;
    case 3:
      clock = pictures.time;
      break;
    case 4:
      clock = pictures.hourMinute;
      break;
    case 5:
      clock = pictures.minuteSecond;
      break;
    default:
      date = pictures.date;
      clock = pictures.time;
      break;
  }
  if (uses24Hour) clock = ReplaceText(clock, "hh", "HH");
  return FormatDateTime(value, date, clock);
}

}  // namespace

std::string DateTimeText(std::optional<double> time, int style, int part) {
  const double value = time.has_value() ? *time : NowDateTime();
  return DateTimeTextOf(value, style, part, LocaleUses24Hour() == 1);
}

std::string DateTimeText(const platform::Clock& clock, int style, int part) {
  return DateTimeTextOf(NowDateTime(clock), style, part, clock.Uses24HourClock());
}

int LocaleUses24Hour() {
  return platform::CurrentClock().Uses24HourClock() ? 1 : 0;
}

std::string FormatDateTime(double time, std::string_view datePicture, std::string_view timePicture,
                           bool force24Hour) {
  Fields fields{};
  if (!ToFields(time, fields)) return {};
  std::string text;
  if (datePicture.size() >= 3) text = FormatPicture(datePicture, true, fields, force24Hour);
  if (timePicture.size() >= 3) text += FormatPicture(timePicture, false, fields, force24Hour);
  return text;
}

bool Pause(int duration, std::int64_t unit) {
  std::int64_t unitMs = unit;
  switch (unit) {
    case 0:
      unitMs = 1;
      break;
    case 1:
      unitMs = 1000;
      break;
    case 2:
      unitMs = 60'000;
      break;
    case 3:
      unitMs = 3'600'000;
      break;
    default:
      break;
  }
  // Capped so that the deadline stays representable: about 31 years.
  constexpr double kMaxMs = 1e12;
  double ms = static_cast<double>(duration) * static_cast<double>(unitMs);
  if (ms > kMaxMs) ms = kMaxMs;
  const auto start = chrono::steady_clock::now();
  const auto deadline =
      start + chrono::nanoseconds(ms > 0 ? static_cast<std::int64_t>(std::ceil(ms * 1e6)) : 0);

  // The pump is looked up afresh on every round: a handler run inside the
  // wait may install another one.
  platform::CurrentMessagePump().DispatchPending();
  for (;;) {
    platform::MessagePump& pump = platform::CurrentMessagePump();
    if (pump.QuitRequested()) return false;
    if (chrono::steady_clock::now() >= deadline) return true;
    pump.WaitUntil(deadline);
  }
}

bool Pause(platform::MessagePump& pump, std::int64_t duration) {
  const auto deadline =
      chrono::steady_clock::now() + chrono::milliseconds(std::max<std::int64_t>(duration, 0));
  pump.DispatchPending();
  for (;;) {
    if (pump.QuitRequested()) return false;
    if (chrono::steady_clock::now() >= deadline) return true;
    pump.WaitUntil(deadline);
  }
}

}  // namespace pelorin
