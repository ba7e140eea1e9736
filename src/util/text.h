// Text operations: cutting, searching and rewriting texts.
//
// A text is a std::string of GB18030 bytes without zero bytes; the empty text
// stands for "no text" as well. Lengths and positions count bytes, positions
// are 1-based, and a search that finds nothing gives -1.
//
// Characters: a byte below 0x80 is a character of its own; a byte of 0x80 or
// more starts a two-byte character together with the byte after it (a lone
// such byte at the very end is a character of one byte). GB18030's four-byte
// characters (lead 0x81-0xFE, digit, lead, digit) are one character of four
// bytes; no text of the older two-byte code page has a digit as second byte,
// so for those texts this is the same rule, and it keeps a search from
// matching a four-byte character across the halves of two others. Searching
// and replacing step through a text character by character, so a match never
// starts inside a character; cutting by position (LeftText, RightText,
// MidText) counts bytes only.
//
// Letter case: where case is ignored, only the ASCII letters A-Z and a-z at
// the start of a character are folded; the second byte of a two-byte
// character always has to match exactly.
//
// Every operation returns a fresh text owned by the caller and leaves its
// arguments alone. Searching and replacing take time linear in the length of
// the text (and of the needle), whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// The quote marker "#引号" in GB18030 bytes: stands for one double-quote
// character in the markers of TextBetween and, when asked for, in patterns.
inline constexpr std::string_view kQuoteMarker = "#\xD2\xFD\xBA\xC5";

// A count argument meaning "no limit" (ReplaceText, ReplacePairs).
inline constexpr std::int64_t kNoLimit = -1;

// Number of bytes of text.
std::int64_t TextLength(std::string_view text);

// The first n bytes; the whole text when n exceeds its length; empty when
// n <= 0.
std::string LeftText(std::string_view text, std::int64_t n);

// The last n bytes, clamped as LeftText.
std::string RightText(std::string_view text, std::int64_t n);

// n bytes from the 1-based byte position start, fewer when the text ends
// first; empty when start < 1, start > length or n <= 0.
std::string MidText(std::string_view text, std::int64_t start, std::int64_t n);

// The text with a-z turned into A-Z at character starts; the second byte of a
// two-byte character is never changed.
std::string UpperText(std::string_view text);

// The byte at the 1-based position as a signed 8-bit value (bytes of 0x80 or
// more give negative numbers); 0 when position is < 1 or beyond the end.
int CharCode(std::string_view text, std::int64_t position = 1);

// A text of one byte, the low 8 bits of code; the empty text when those are 0.
std::string CharText(int code);

// 1-based position (counted from the start of the whole text) of the first
// occurrence of needle at a character start, searching from byte start
// (values below 1 mean 1); -1 when there is none or when start lies beyond the
// last byte. An empty needle gives 1 (not start) when at least one byte lies
// from start to the end, else -1.
std::int64_t FindText(std::string_view text, std::string_view needle, std::int64_t start = 1,
                      bool ignoreCase = false);

// The text with occurrences of old replaced by replacement, found left to
// right from byte start (values below 1 mean 1) without overlapping; bytes
// before start are copied unchanged, inserted text is never searched again.
// count limits the number of replacements (kNoLimit or any negative value:
// no limit; 0: nothing replaced). With caseSensitive false ASCII letters are
// folded. The text comes back unchanged when it or old is empty or when start
// lies beyond the last byte.
std::string ReplaceText(std::string_view text, std::string_view old,
                        std::string_view replacement = {}, std::int64_t start = 1,
                        std::int64_t count = kNoLimit, bool caseSensitive = true);

// The bytes between the first occurrence of startMarker (searched from start)
// and the first occurrence of endMarker after it; every kQuoteMarker in either
// marker stands for a double quote. Empty when either marker is not found. An
// empty startMarker is found at position 1 (when the searched part is not
// empty); an empty endMarker gives the empty text.
std::string TextBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, std::int64_t start = 1,
                        bool ignoreCase = false);

// One replacement of ReplacePairs: occurrences of old become replacement.
struct TextPair {
  std::string_view old;
  std::string_view replacement;
};

// Applies ReplaceText with each pair in turn, each to the result of the pairs
// before it (so a later pair also rewrites what an earlier one inserted),
// with the same start (values below 1 mean 1), count (per pair; kNoLimit: no
// limit) and case rule. A pair with an empty old text changes nothing; an
// empty replacement deletes. Any number of pairs may be given.
std::string ReplacePairs(std::string_view text, std::span<const TextPair> pairs,
                         std::int64_t count = kNoLimit, std::int64_t start = 1,
                         bool caseSensitive = false);
std::string ReplacePairs(std::string_view text, std::initializer_list<TextPair> pairs,
                         std::int64_t count = kNoLimit, std::int64_t start = 1,
                         bool caseSensitive = false);

// Bytes of the character that starts at the 0-based offset (1, 2 or 4; 1 for
// a lone lead byte at the end); 0 when offset is not inside text. For walking
// a text character by character as the operations here do.
std::size_t CharacterLength(std::string_view text, std::size_t offset);

// How many bytes ShowableText keeps unless told otherwise: a line or two.
inline constexpr std::size_t kShowableBytes = 300;

// Text that came from the network (a reply, a header, a key), made safe to
// print on a terminal or write to a log: escape sequences (ESC [ ... final
// byte; ESC ], ESC P, ESC _, ESC ^ and ESC X up to BEL or ESC \; any other
// ESC and the byte after it) are dropped whole, as are the other C0 controls,
// DEL and the C1 controls (U+0080-U+009F, four bytes in GB18030); a tab, CR
// or LF (a CR LF pair counts once) becomes one blank, so the text stays on
// one line. A byte that starts no character is shown as "?". The result is
// cut at a character boundary to at most maxBytes bytes, "..." included,
// which then ends it. The other characters are kept as they are.
std::string ShowableText(std::string_view text, std::size_t maxBytes = kShowableBytes);

// The text without leading and trailing blanks: the space (0x20) and the
// ideographic space (the character A1 A1). Tabs and line breaks stay.
std::string TrimText(std::string_view text);

// The text cut at every occurrence of separator (found character by
// character, case-sensitive): every occurrence ends a piece; an empty piece
// before a leading separator or between two adjacent ones is an empty member;
// the piece after the last separator is a member only when it is not empty.
// An empty text has no members; an empty separator gives the text as its one
// member.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);

}  // namespace pelorin
