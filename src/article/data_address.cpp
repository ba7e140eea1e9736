/*
 * Recognises and decodes data: addresses and gives each one a short, stable name.
 * DecodeDataAddress splits at the first comma, strips a ";base64" mark from the media part, and
 * percent-decodes and possibly Base64-decodes the body, setting ok or a reason in why.
 * DataPictureName keeps the media part and appends a hash of the whole address.
 */
#include "article/data_address.h"

#include "base/base64.h"
#include "base/strings.h"
#include "platform/crypto.h"

namespace pelorin {
namespace {

constexpr std::string_view kScheme = "data:";
constexpr std::string_view kBlanks = " \t\n\r\f";

// Whether media ends in ";base64" (blanks allowed after ";" and at the
// end, any letter case); if so, media loses it.
bool TakeBase64Mark(std::string_view& media) {
  std::string_view m = media;
  while (!m.empty() && kBlanks.find(m.back()) != std::string_view::npos) m.remove_suffix(1);
  constexpr std::string_view kMark = "base64";
  if (m.size() < kMark.size() || !EqualsNoCase(m.substr(m.size() - kMark.size()), kMark))
    return false;
  m.remove_suffix(kMark.size());
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  if (m.empty() || m.back() != ';') return false;
  m.remove_suffix(1);
  media = m;
  return true;
}

}  // namespace

bool IsDataAddress(std::string_view text) {
  return StartsWithNoCase(text, kScheme);
}

DataContent DecodeDataAddress(std::string_view address) {
  DataContent content;
  // The first five bytes are dropped without checking that they are "data:".
  address.remove_prefix(std::min(address.size(), kScheme.size()));
  const std::size_t comma = address.find(',');
  if (comma == std::string_view::npos) {
    content.why = "no \",\" after the media type";
    return content;
  }
  std::string_view media = address.substr(0, comma);
  const bool base64 = TakeBase64Mark(media);
  content.mediaType = std::string(TrimBytes(media, kBlanks));
  const std::string_view body = address.substr(comma + 1);
  // Percent-decoding runs only when a "%" appears, and it comes before Base64 decoding.
  const bool escaped = body.find('%') != std::string_view::npos;
  if (!base64) {
    content.bytes = escaped ? DecodePercentEscapes(body) : std::string(body);
    content.ok = true;
    return content;
  }
  const std::string unescaped = escaped ? DecodePercentEscapes(body) : std::string();
  // On failure, the bytes are cleared and ok stays false.
  if (!Base64DecodeForgiving(escaped ? std::string_view(unescaped) : body, content.bytes)) {
    content.bytes.clear();
    content.why = "the Base64 is invalid";
    return content;
  }
  content.ok = true;
  return content;
}

std::string DataPictureName(std::string_view address) {
  // Without a comma, find gives npos and the whole address is taken.
  std::string_view media = address.substr(0, std::min(address.find(','), address.size()));
  media.remove_prefix(std::min(media.size(), kScheme.size()));
  // A media type is short; a comma-less address may not be.
  if (media.size() > 64) media = media.substr(0, 64);
  // The same address always gets the same name: "data:" plus at most 64 bytes of media (";base64"
  // included), then ",...#", then the first 32 hex digits of the SHA-256 of the whole address.
  return std::string(kScheme) + std::string(media) + ",...#" +
         platform::HexLower(platform::Sha256(address)).substr(0, 32);
}

}  // namespace pelorin
