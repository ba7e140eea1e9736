// Header-block and cookie-text helpers.
//
// A header block is a text of header lines separated by "\r\n"; a line is a
// name, a colon, an optional blank and the value (a line without a colon is
// no header line). A cookie text is a list of members "name=value" separated
// by "; "; a member whose text ends in "=deleted" stands for a deleted
// cookie.
//
// Every routine is a pure function of its arguments (MergeCookies also writes
// its result into its first argument), accepts empty texts and never fails.
// Comparisons of names, members and markers are exact and case-sensitive;
// searching and splitting step over two-byte characters like the routines of
// util/text.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// The block without its lines that lack a colon, every header name given a
// capital at the start of each dash-separated part ("content-type: x" ->
// "Content-Type: x"); the rest of each line is unchanged. Empty when no line
// has a colon.
std::string NormalizeHeaderBlock(std::string_view block);

// The text with its first byte upper-cased when it is a-z; the rest unchanged.
std::string CapitalizeFirst(std::string_view text);

// The text before the line's first ":", trimmed; empty without a ":".
std::string HeaderName(std::string_view line);

// The text after the line's first ":", trimmed (further colons stay); empty
// without a ":".
std::string HeaderValue(std::string_view line);

// The text before the first occurrence of marker; empty when the marker does
// not occur (or the text begins with it).
std::string TextBefore(std::string_view text, std::string_view marker);

// Merges the reply's cookies into `cookies`: the reply's members first, in
// reply order, then the old members the reply does not name, in old order
// (of several old members with one name only the first); members ending in
// "=deleted" are dropped with their old values, and exact duplicates are
// removed. Returns the merged text and leaves it in `cookies`.
std::string MergeCookies(std::string& cookies, std::string_view replyCookies);

// The text before the member's first "=", trimmed; the whole member trimmed
// when it has no "=".
std::string CookieName(std::string_view member);

// True when CookieName of some member equals name exactly.
bool HasCookieNamed(const std::vector<std::string>& members, std::string_view name);

// The text split at separator (as SplitText), each member kept at its first
// occurrence only, joined again with separator.
std::string JoinDistinct(std::string_view text, std::string_view separator);

// The 1-based index of the first member equal to text; -1 when none is.
std::int64_t IndexOfText(const std::vector<std::string>& members, std::string_view text);

}  // namespace pelorin
