#include "platform/crypto.h"

namespace pelorin::platform {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0f];
  }
  return text;
}

}  // namespace pelorin::platform
