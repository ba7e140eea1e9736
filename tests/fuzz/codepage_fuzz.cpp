// Code pages: valid UTF-8 survives UTF-8 -> GB18030 -> UTF-8 and
// UTF-8 -> UTF-16 -> UTF-8 unchanged; anything else comes back as valid
// UTF-8 that is stable from then on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/codepage.h"

using namespace pelorin;
using fuzz::Check;

namespace {

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Every conversion ends at the first zero byte.
  const std::string utf8 = bytes.substr(0, bytes.find('\0'));

  const std::string text = Utf8ToText(utf8);
  const std::string back = TextToUtf8(text);
  Check(ValidUtf8(back), "UTF-8 -> GB18030 -> UTF-8 gives valid UTF-8", back);
  if (ValidUtf8(utf8)) {
    Check(back == utf8, "valid UTF-8 survives GB18030", back, utf8);
    std::string wide = WideToText(TextToWide(utf8, kCodePageUtf8), kCodePageUtf8);
    Check(wide == utf8, "valid UTF-8 survives UTF-16", wide, utf8);
  }
  Check(TextToUtf8(Utf8ToText(back)) == back, "a second round trip changes nothing", back);

  // The same bytes read as a text (GB18030): whatever they hold, their UTF-8
  // form goes back and forth unchanged.
  const std::string fromText = TextToUtf8(utf8);
  Check(ValidUtf8(fromText), "a text's UTF-8 form is valid UTF-8", fromText);
  Check(TextToUtf8(Utf8ToText(fromText)) == fromText, "a text's UTF-8 form survives GB18030",
        fromText);
  return 0;
}
