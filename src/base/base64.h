// Base64 of a byte buffer.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four
// characters), on one line. An empty buffer gives the empty text.
std::string Base64Encode(std::string_view bytes);

// Decodes Base64 as browsers read it in data: addresses: ASCII white space
// anywhere is skipped, the "=" padding may be left out. False (bytes
// unspecified) for any other character, "=" other than one or two at the
// end, or a length that leaves a single character over. Linear in the
// length of text.
bool Base64DecodeForgiving(std::string_view text, std::string& bytes);

}  // namespace pelorin
