/*
 * Builds the signing primitives on the Base64 and SHA-1 helpers: a URL-safe rewrite of Base64
 * text, HMAC-SHA1 in Base64 form, and fixed-width epoch time text made from milliseconds.
 */
#include "storage/block/signing.h"

#include "platform/clock.h"
#include "storage/sha1.h"

namespace pelorin {

std::string MakeUrlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    }
  }
  return out;
}

std::string HmacSha1Base64(std::string_view key, std::string_view message) {
  return Base64Encode(HmacSha1(key, message));
}

std::string EpochTimeTextAt(std::int64_t unixMilliseconds, bool seconds) {
  if (unixMilliseconds < 0) unixMilliseconds = 0;
  const std::int64_t millis = unixMilliseconds % 1000;
  std::string text = std::to_string(unixMilliseconds / 1000);
  const std::string millisText = std::to_string(millis);
  text += std::string(3 - millisText.size(), '0') + millisText;
  const std::size_t width = seconds ? 10 : 13;
  // The millisecond digits go away only through this cut to 10 characters. With a 10-digit seconds
  // count that leaves the seconds, while 5007 ms gives "5007", padded below to "5007000000".
  if (seconds && text.size() > width) text.resize(width);
  if (text.size() < width) text.append(width - text.size(), '0');
  return text;
}

std::string EpochTimeText(bool seconds) {
  return EpochTimeText(platform::CurrentClock(), seconds);
}

std::string EpochTimeText(const platform::Clock& clock, bool seconds) {
  const int millis = clock.Now().millisecond;
  return EpochTimeTextAt(clock.UnixTime() * 1000 + millis, seconds);
}

}  // namespace pelorin
