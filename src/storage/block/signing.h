// The signing primitives shared by every request to the storage service:
// standard Base64 (base/base64.h), its URL-safe rewrite, HMAC-SHA1 in Base64 form and the
// epoch clock text that upload-token deadlines are made from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"  // Base64Encode

namespace pelorin {

namespace platform {
class Clock;
}

// Every "+" becomes "-" and every "/" becomes "_"; "=" and everything else stay.
std::string MakeUrlSafe(std::string_view text);

// HMAC-SHA1 of message under key (both taken as their bytes, no conversion),
// written in standard Base64: always 28 characters ending in "=".
std::string HmacSha1Base64(std::string_view key, std::string_view message);

// The Unix time of unixMilliseconds as decimal digits: whole seconds when
// seconds is true, else seconds followed by the three millisecond digits.
// Short results are padded on the right with "0" to 10 (seconds) or 13
// digits, and a seconds result is cut to its first 10 characters, so that
// it stays a fixed-width field. A negative time gives the text for 0.
std::string EpochTimeTextAt(std::int64_t unixMilliseconds, bool seconds);

// EpochTimeTextAt of the current Unix time of the installed clock
// (platform/clock.h). The local time zone plays no part: the same instant
// gives the same text in every zone.
std::string EpochTimeText(bool seconds = false);

// EpochTimeTextAt of the current Unix time of clock.
std::string EpochTimeText(const platform::Clock& clock, bool seconds);

}  // namespace pelorin
