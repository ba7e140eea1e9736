// Character references of HTML ("&amp;", "&#38;", "&#x26;"), as they appear
// in addresses written into an article's attributes.
//
// Texts are GB18030 bytes.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// text with every complete character reference replaced by the character it
// stands for: a named reference of HTML 4 (and "&apos;") written with its
// closing ";", or a decimal ("&#38;") or hexadecimal ("&#x26;") one for a
// Unicode scalar value other than zero. Anything else that begins with "&"
// (an unknown name, a missing ";", a value out of range) is kept as written.
// Never fails; the result is a fresh text.
std::string DecodeCharacterReferences(std::string_view text);

}  // namespace pelorin
