// Small byte-string helpers shared by every layer: ASCII case folding,
// trimming, replacing every occurrence, joining a path.
//
// They work on bytes and know nothing of code pages: only the ASCII letters
// A-Z and a-z are folded, every other byte compares as itself. The text
// operations that step by characters live in util/text.h.
#pragma once

#include <string>
#include <string_view>

namespace pelorin {

// c with A-Z made a-z; every other byte unchanged.
char LowerAscii(char c);

// True when a and b have the same bytes once A-Z and a-z are folded.
bool EqualsNoCase(std::string_view a, std::string_view b);

// True when text begins with prefix, ASCII letters folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// text without the leading and trailing bytes that occur in `blanks`.
std::string_view TrimBytes(std::string_view text, std::string_view blanks);

// text with every occurrence of `from` replaced by `to`, left to right
// without overlapping; inserted text is not searched again. An empty `from`
// changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Appends text to out with the characters that mean something in XML and
// HTML text and attribute values (& < > ") written as references.
void AppendMarkupEscaped(std::string& out, std::string_view text);

// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexDigitValue(char c);

// text with every "%XX" escape of two hexadecimal digits decoded, as a
// browser reads an address; any other "%" stands for itself.
std::string DecodePercentEscapes(std::string_view text);

// folder + "/" + name, with no second "/" when folder already ends in one.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace pelorin
