// Pictures an article holds itself, as data: addresses
// ("data:image/png;base64,iVBORw0..."), read as browsers read them: the
// part after the first "," percent-decoded, then Base64-decoded when the
// part before it ends in ";base64" (white space inside skipped, padding
// optional); otherwise the percent-decoded bytes themselves
// ("data:image/svg+xml,%3Csvg...").
//
// Such an address is often megabytes long; every routine here is linear in
// its length.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// True for text beginning with "data:" (any letter case).
bool IsDataAddress(std::string_view text);

// What a data: address holds.
struct DataContent {
  bool ok = false;
  // The media type as written ("image/png", "image/svg+xml;charset=utf-8"),
  // without ";base64"; empty when none is written.
  std::string mediaType;
  // The decoded bytes (ok only).
  std::string bytes;
  // Why it cannot be read (not ok only), in English: "no \",\" after the
  // media type", "the Base64 is invalid".
  std::string why;
};

// Decodes address (IsDataAddress must hold).
DataContent DecodeDataAddress(std::string_view address);

// The short name a run knows the picture of data address by, in its
// reports and its journal: "data:" with the media type, ",..." and "#"
// with 32 hexadecimal digits of the SHA-256 of the whole address, so that
// two addresses get the same name only when they are the same text.
std::string DataPictureName(std::string_view address);

}  // namespace pelorin
