// Code pages: moving texts between GB18030 (our texts), UTF-8 (the wire) and
// UTF-16 (wide texts), and decoding percent escapes.
//
// Code page numbers: 936 and 0 (the system code page) both mean GB18030,
// which has the same bytes as code page 936 for every character 936 holds and
// holds every other Unicode character too; 65001 means UTF-8. Any other
// number is not supported: the conversion gives the empty result.
//
// Every Unicode character but the surrogates has a GB18030 code, and the
// conversions keep it: a character taken to GB18030 and back is the same
// character. That includes the private-use characters for which the system's
// converter has no GB18030 code; they take the codes GB18030 gives them.
//
// Nothing here fails loudly. Bytes that are not valid in the source encoding
// become U+FFFD (in GB18030: 84 31 A4 37), a unit of UTF-16 that is not valid
// (a lone surrogate) becomes '?'. Every conversion stops at the first zero
// byte (or zero unit) of its input, as texts end there. Results are fresh
// values owned by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorin {

inline constexpr int kCodePageSystem = 0;
inline constexpr int kCodePageGb18030 = 936;
inline constexpr int kCodePageUtf8 = 65001;

// Decodes every "%" escape of text, byte by byte: "%" and the two bytes after
// it give the byte 16 * d1 + d2 (mod 256), where a hexadecimal digit (either
// case) has its value, a missing byte (end of text) the value 0 and any other
// byte the value -2; a resulting zero byte is dropped. Other bytes are copied.
// With recode the decoded bytes are then read as UTF-8 (RecodeUtf8Text).
std::string PercentDecode(std::string_view text, bool recode);

// bytes with every byte outside the unreserved set (A-Z a-z 0-9 - _ . ~)
// and outside keep written as %XX (upper-case hex), for a URL path or query
// value. Give UTF-8 bytes: the wire's encoding.
std::string PercentEncode(std::string_view bytes, std::string_view keep = {});

// The bytes of text read as UTF-8, returned as a text (GB18030).
std::string RecodeUtf8Text(std::string_view text);

// text, in the given code page, as UTF-16 (without a terminating zero unit).
std::u16string TextToWide(std::string_view text, int codePage = kCodePageUtf8);

// UTF-16 wide text in the given code page.
std::string WideToText(std::u16string_view wide, int codePage = kCodePageSystem);

// The UTF-8 bytes of a text. Unlike a raw zero-terminated buffer, the result
// holds no terminating zero byte: its bytes are exactly the UTF-8 form.
std::string TextToUtf8(std::string_view text);

// A text (GB18030) from UTF-8 bytes; a zero byte ends the input.
std::string Utf8ToText(std::string_view utf8);

// Byte index of the first byte that keeps bytes from being UTF-8 text (a zero
// byte, or a sequence that is not well-formed UTF-8); npos when there is none.
// Such input would not come back whole: the conversion ends at a zero byte
// and turns other faults into U+FFFD.
std::size_t FirstNonUtf8Byte(std::string_view bytes);

}  // namespace pelorin
