// Base64 of a byte buffer.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four
// characters), on one line. An empty buffer gives the empty text.
std::string Base64Encode(std::string_view bytes);

}  // namespace pelorin
