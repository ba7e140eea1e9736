/*
 * Converts between code points and UTF-8 bytes. AppendUtf8 picks the byte count from the code
 * point's range. DecodeUtf8 reads one sequence and turns any malformed start into U+FFFD of length
 * 1, so a caller always advances.
 */
#include "base/utf8.h"

namespace pelorin {

void AppendUtf8(std::string* out, std::uint32_t cp) {
  // U+00E9 is below 0x800, so it takes two bytes: 0xC3 0xA9.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t* cp, bool allowSurrogates) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t v = 0;
  std::uint32_t min = 0;
  // The lead byte's high bits give the length and min, the smallest code point that length may
  // carry. Lead bytes 0x80-0xBF and 0xF8-0xFF fall to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07u, min = 0x10000;
  } else {
    *cp = kReplacementCharacter;
    return 1;
  }
  // A sequence cut short by the end of s reads as one bad byte.
  if (i + len > s.size()) {
    *cp = kReplacementCharacter;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *cp = kReplacementCharacter;
      return 1;
    }
    v = (v << 6) | (b & 0x3Fu);
  }
  // Refuses overlong forms (0xC0 0x80 decodes to 0, below min 0x80), values past U+10FFFF, and
  // surrogates unless they are allowed.
  if (v < min || v > 0x10FFFF || (!allowSurrogates && v >= 0xD800 && v <= 0xDFFF)) {
    *cp = kReplacementCharacter;
    return 1;
  }
  *cp = v;
  return len;
}

}  // namespace pelorin
