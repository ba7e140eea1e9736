// UTF-8 sequences one code point at a time, for the few places that read or
// write UTF-8 by hand (the script engine's strings, the small JSON reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin {

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of cp (at most U+10FFFF; surrogates are written as
// their 3-byte forms, which is what CESU-8 needs).
void AppendUtf8(std::string* out, std::uint32_t cp);

// Decodes the sequence at s[i] (i < s.size()): its shortest form, up to
// U+10FFFF, and with allowSurrogates also the 3-byte forms of U+D800-DFFF.
// Returns the number of bytes read and the code point in *cp. Bytes that
// start no such sequence read as U+FFFD of length 1; a valid sequence is
// therefore one of length above 1, or a byte below 0x80.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t* cp, bool allowSurrogates);

}  // namespace pelorin
