// The Windows build has no zlib: texts are kept as they are, in the form
// the Linux build also reads; a deflated text (a journal brought over from
// Linux) cannot be read here.
#include "platform/compression.h"

namespace pelorin::platform {

std::string Pack(std::string_view bytes) {
  std::string raw(1, 'r');
  raw.append(bytes);
  return raw;
}

std::optional<std::string> Unpack(std::string_view packed) {
  if (packed.empty() || packed[0] != 'r') return std::nullopt;
  return std::string(packed.substr(1));
}

}  // namespace pelorin::platform
