/*
 * Checks the byte-counted text helpers on GB18030 text, where a character is one, two or four
 * bytes. A byte inside a character never acts as a letter, separator or blank. Tables cover
 * cutting, character codes, upper-casing, search, replacement, markers, trimming, splitting and
 * making reply text fit to print. ReplaceText is also compared on random input with NaiveReplace,
 * a character-by-character reading of the same rule built from NaiveLength and NaiveMatchAt.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// GB18030 bytes used below.
constexpr char kZhong[] = "\xD6\xD0";          // 中
constexpr char kWen[] = "\xCE\xC4";            // 文
constexpr char kIdeoSpace[] = "\xA1\xA1";      // ideographic space
// A four-byte character has a digit as its second and fourth byte, the shape NaiveLength below
// looks for.
constexpr char kEmoji[] = "\x94\x39\xFC\x36";  // U+1F600, four bytes

std::string S(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Positions are 1-based and counts clamp: MidText("abcdef", 5, 10) runs from the fifth byte to the
// end, giving "ef", while position 0 or 7 gives empty text.
TEST(CutTextTest, ClampsCountsAndPositions) {
  EXPECT_EQ(LeftText("abc", 2), "ab");
  EXPECT_EQ(LeftText("abc", 9), "abc");
  EXPECT_EQ(LeftText("abc", 0), "");
  EXPECT_EQ(LeftText("abc", -1), "");
  EXPECT_EQ(RightText("abc", 2), "bc");
  EXPECT_EQ(RightText("abc", 9), "abc");
  EXPECT_EQ(RightText("abc", -3), "");
  EXPECT_EQ(MidText("abcdef", 2, 3), "bcd");
  EXPECT_EQ(MidText("abcdef", 5, 10), "ef");
  EXPECT_EQ(MidText("abcdef", 6, 1), "f");
  EXPECT_EQ(MidText("abcdef", 7, 1), "");
  EXPECT_EQ(MidText("abcdef", 0, 2), "");
  EXPECT_EQ(MidText("abcdef", 2, 0), "");
  // Cutting counts bytes and may split a two-byte character.
  EXPECT_EQ(LeftText(kZhong, 1), "\xD6");
  // Length counts bytes: 1 + 2 + 4 = 7.
  EXPECT_EQ(TextLength(S({"a", kZhong, kEmoji})), 7);
}

// CharCode reads the byte at a 1-based position as a signed char, so 0xD6 is 214 − 256 = −42, and
// gives 0 outside the text. CharText keeps only the low eight bits: 0x141 gives A, and 256 keeps
// 0, which gives empty text like CharText(0).
TEST(CharTest, CodesAreSignedBytesAndCharTextKeepsLowBits) {
  EXPECT_EQ(CharCode("A"), 65);
  EXPECT_EQ(CharCode(kZhong), -42);     // 0xD6
  EXPECT_EQ(CharCode(kZhong, 2), -48);  // 0xD0
  EXPECT_EQ(CharCode("A", 2), 0);
  EXPECT_EQ(CharCode("A", 0), 0);
  EXPECT_EQ(CharCode("", 1), 0);
  EXPECT_EQ(CharText(65), "A");
  EXPECT_EQ(CharText(0x141), "A");
  EXPECT_EQ(CharText(-42), "\xD6");
  EXPECT_EQ(CharText(256), "");
  EXPECT_EQ(CharText(0), "");
}

TEST(UpperTextTest, FoldsOnlyAsciiLettersAtCharacterStarts) {
  EXPECT_EQ(UpperText("abc-XyZ 09"), "ABC-XYZ 09");
  // 0x81 0x61 is one character whose second byte looks like "a".
  EXPECT_EQ(UpperText("a\x81"
                      "ab"),
            "A\x81"
            "aB");
  // The four-byte character is stepped over whole, so the q after it still starts a character and
  // folds.
  EXPECT_EQ(UpperText(S({kEmoji, "q"})), S({kEmoji, "Q"}));
}

// start is 1-based; expected is a 1-based byte position, or -1 when nothing is found.
struct FindCase {
  const char* name;
  std::string text;
  std::string needle;
  std::int64_t start;
  bool ignoreCase;
  std::int64_t expected;
};

TEST(FindTextTest, Table) {
  const std::string twoChars = S({kZhong, kWen});  // D6 D0 CE C4
  // A match must begin where a character begins, walking from the text's start. So a needle made
  // of one character's second byte and the next character's first is not found, and ignoring case
  // folds only bytes that start a character. An empty needle gives 1 while start lies inside the
  // text, and -1 otherwise or on empty text.
  const FindCase cases[] = {
      {"simple", "abcabc", "bc", 1, false, 2},
      {"from start", "abcabc", "bc", 3, false, 5},
      {"position counts from the whole text", "abcabc", "a", 2, false, 4},
      {"start below 1 means 1", "abc", "a", -5, false, 1},
      {"not found", "abc", "x", 1, false, -1},
      {"needle longer than rest", "abc", "bcd", 1, false, -1},
      {"start beyond end", "abc", "c", 4, false, -1},
      {"empty needle gives 1", "abc", "", 1, false, 1},
      {"empty needle gives 1 whatever the start", "abc", "", 3, false, 1},
      {"empty needle, start beyond end", "abc", "", 4, false, -1},
      {"empty text and needle", "", "", 1, false, -1},
      {"case kept", "aBc", "b", 1, false, -1},
      {"case ignored", "aBc", "b", 1, true, 2},
      {"case ignored, mixed needle", "xHtTp", "HTtp", 1, true, 2},
      {"straddling two characters", twoChars, "\xD0\xCE", 1, false, -1},
      {"whole second character", twoChars, kWen, 1, false, 3},
      {"second byte looks like a letter",
       "\x81"
       "ab",
       "a", 1, false, -1},
      {"second byte never folded",
       "\x81"
       "A",
       "\x81"
       "a",
       1, true, -1},
      {"second byte exact",
       "\x81"
       "a",
       "\x81"
       "a",
       1, true, 1},
      // A start inside a character steps from there.
      {"start on a second byte", S({kZhong, "x"}),
       "\xD0"
       "x",
       2, false, 2},
      // A four-byte character made of the halves of two neighbours.
      {"four-byte across two characters", "\x81\x30\x81\x30\x82\x31\x82\x31", "\x81\x30\x82\x31", 1,
       false, -1},
      {"four-byte character found", S({"a", kEmoji, "b", kEmoji}), S({"b", kEmoji}), 1, false, 6},
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(FindText(c.text, c.needle, c.start, c.ignoreCase), c.expected) << c.name;
  }
}

struct ReplaceCase {
  const char* name;
  std::string text, old, replacement;
  std::int64_t start, count;
  bool caseSensitive;
  std::string expected;
};

TEST(ReplaceTextTest, Table) {
  // Replacement scans from start without overlap and resumes after each replacement, so inserted
  // text is never searched again. count caps the number of replacements, with kNoLimit meaning
  // all, and an empty old text changes nothing. caseSensitive runs opposite to FindText's
  // ignoreCase.
  const ReplaceCase cases[] = {
      {"every occurrence", "a.b.c", ".", "::", 1, kNoLimit, true, "a::b::c"},
      {"no overlap", "aaa", "aa", "b", 1, kNoLimit, true, "ba"},
      {"inserted text not searched again", "aXa", "a", "aa", 1, kNoLimit, true, "aaXaa"},
      {"deletes", "a-b-", "-", "", 1, kNoLimit, true, "ab"},
      {"count limits", "xxxx", "x", "y", 1, 2, true, "yyxx"},
      {"count 0 changes nothing", "xx", "x", "y", 1, 0, true, "xx"},
      {"case kept", "aXbx", "x", "-", 1, kNoLimit, true, "aXb-"},
      {"case ignored", "aXbx", "x", "-", 1, kNoLimit, false, "a-b-"},
      {"start leaves earlier ones alone", "aXbX", "x", "-", 3, kNoLimit, false, "aXb-"},
      {"start beyond end", "abc", "c", "-", 4, kNoLimit, true, "abc"},
      {"empty old", "abc", "", "-", 1, kNoLimit, true, "abc"},
      {"empty text", "", "a", "-", 1, kNoLimit, true, ""},
      {"straddling two characters", S({kZhong, kWen}), "\xD0\xCE", "-", 1, kNoLimit, true,
       S({kZhong, kWen})},
      {"second byte never folded",
       "\x81"
       "A"
       "A",
       "a", "-", 1, kNoLimit, false,
       "\x81"
       "A-"},
      {"two-byte characters replaced", S({kZhong, "a", kZhong}), kZhong, kWen, 1, kNoLimit, true,
       S({kWen, "a", kWen})},
      {"four-byte characters survive", S({kEmoji, "a", kEmoji}), "a", "b", 1, kNoLimit, false,
       S({kEmoji, "b", kEmoji})},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(ReplaceText(c.text, c.old, c.replacement, c.start, c.count, c.caseSensitive),
              c.expected)
        << c.name;
  }
}

// The straightforward reading of the search rule: step character by
// character from the start and compare the bytes there. The fast search must
// agree with it on every input.
std::int64_t NaiveLength(const std::string& t, std::size_t i) {
  // Gives the length of the character at i. A byte under 0x80 stands alone; lead, digit, lead,
  // digit makes four; any other byte pairs with the next; a final byte with nothing after it
  // counts as one.
  const auto b = static_cast<unsigned char>(t[i]);
  if (b < 0x80) return 1;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  if (i + 4 <= t.size() && b >= 0x81 && b <= 0xFE && at(i + 1) >= '0' && at(i + 1) <= '9' &&
      at(i + 2) >= 0x81 && at(i + 2) <= 0xFE && at(i + 3) >= '0' && at(i + 3) <= '9') {
    return 4;
  }
  return i + 2 <= t.size() ? 2 : 1;
}

bool NaiveMatchAt(const std::string& t, std::size_t at, const std::string& n, bool ignoreCase) {
  // NaiveReplace calls this only with at < t.size(), so the subtraction cannot wrap.
  if (t.size() - at < n.size()) return false;
  // Walks s from base to see whether offset k starts a character; only then is an ASCII capital
  // lowered, by the 32 between 'A' and 'a'.
  auto fold = [&](const std::string& s, std::size_t base, std::size_t k) {
    // Fold a byte only where it starts a character of s (walked from base).
    std::size_t i = base;
    while (i < base + k) i += static_cast<std::size_t>(NaiveLength(s, i));
    auto b = static_cast<unsigned char>(s[base + k]);
    if (ignoreCase && i == base + k && b >= 'A' && b <= 'Z') b += 32;
    return b;
  };
  for (std::size_t k = 0; k < n.size(); ++k) {
    if (fold(t, at, k) != fold(n, 0, k)) return false;
  }
  return true;
}

// On a match it writes the replacement and jumps past the whole old text; otherwise it copies one
// character. Matches can therefore begin only at character starts.
std::string NaiveReplace(const std::string& t, const std::string& o, const std::string& r,
                         bool ignoreCase) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (NaiveMatchAt(t, i, o, ignoreCase)) {
      out += r;
      i += o.size();
    } else {
      const auto len = static_cast<std::size_t>(NaiveLength(t, i));
      out += t.substr(i, len);
      i += len;
    }
  }
  return out;
}

TEST(ReplaceTextTest, AgreesWithCharacterByCharacterSearch) {
  std::mt19937 rng(20261212);
  // Two lead bytes beside letters and a digit make two- and four-byte characters, and letters
  // hidden as second bytes, common in the random texts.
  const std::string alphabet = "aAb0\x81\xA1";
  auto random_text = [&](std::size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(24);
    std::string old = random_text(4);
    // ReplaceText skips an empty old text, so "a" is searched instead to make every round do a
    // search.
    if (old.empty()) old = "a";
    const bool ignoreCase = round % 2 == 0;
    // ReplaceText takes case sensitivity, the opposite of the naive ignoreCase, hence the
    // negation.
    ASSERT_EQ(ReplaceText(text, old, "#", 1, kNoLimit, !ignoreCase),
              NaiveReplace(text, old, "#", ignoreCase))
        << "text=" << testing::PrintToString(text) << " old=" << testing::PrintToString(old)
        << " ignoreCase=" << ignoreCase;
  }
}

TEST(ReplaceTextTest, LongPeriodicNeedleInsideCharactersStaysCorrect) {
  // Every occurrence of the needle starts on a second byte: the search must
  // reject them all, and quickly (this once cost needle length per byte).
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text +=
        "\x81"
        "a";
  std::string needle = "a";
  for (int i = 0; i < 500; ++i)
    needle +=
        "\x81"
        "a";
  EXPECT_EQ(FindText(text, needle), -1);
  // The text fills bytes 1 to 40000 and the added a is byte 40001. The needle's own leading a, at
  // 40002, is the first occurrence that starts a character.
  EXPECT_EQ(FindText(text + "a" + needle, needle), 40002);
}

struct BetweenCase {
  const char* name;
  std::string text, startMarker, endMarker;
  std::int64_t start;
  bool ignoreCase;
  std::string expected;
};

TEST(TextBetweenTest, Table) {
  const std::string quote = std::string(kQuoteMarker);
  // TextBetween takes what follows the first start marker found from start, up to the next end
  // marker, or empty text if either marker is missing. An empty start marker means from the start
  // position; an empty end marker gives empty text. kQuoteMarker matches the quote character in
  // the text.
  const BetweenCase cases[] = {
      {"between", "a[b]c", "[", "]", 1, false, "b"},
      {"first start marker only", "[x][y]", "[", "]", 1, false, "x"},
      {"end marker only before start", "]a[b", "[", "]", 1, false, ""},
      {"start marker missing", "abc", "[", "c", 1, false, ""},
      {"quote marker as end", "src=\"u\" x", "src=" + quote, quote, 1, false, "u"},
      {"empty start marker", "ab]c", "", "]", 1, false, "ab"},
      {"empty end marker", "a[b]", "[", "", 1, false, ""},
      {"start position", "[x][y]", "[", "]", 2, false, "y"},
      {"case ignored", "<A>x</a>", "<a>", "</A>", 1, true, "x"},
      {"adjacent markers", "[]", "[", "]", 1, false, ""},
      {"two-byte text", S({"<", kZhong, ">"}), "<", ">", 1, false, kZhong},
  };
  for (const BetweenCase& c : cases) {
    EXPECT_EQ(TextBetween(c.text, c.startMarker, c.endMarker, c.start, c.ignoreCase), c.expected)
        << c.name;
  }
}

TEST(ReplacePairsTest, LaterPairsSeeEarlierResults) {
  // Each pair runs over the whole result of the one before: a becomes b, then both b's become d.
  EXPECT_EQ(ReplacePairs("ab", {{"a", "b"}, {"b", "d"}}), "dd");
}

TEST(ReplacePairsTest, DefaultsAndLimits) {
  // Letters match regardless of case unless asked otherwise.
  EXPECT_EQ(ReplacePairs("Http://A", {{"http://a", "x"}}), "x");
  // After the pairs come count, start and case sensitivity, in the order these calls use them.
  EXPECT_EQ(ReplacePairs("Http://A", {{"http://a", "x"}}, kNoLimit, 1, true), "Http://A");
  // Empty old texts are skipped; empty replacements delete.
  EXPECT_EQ(ReplacePairs("a-b", {{"", "z"}, {"-", ""}}), "ab");
  // The count limits every pair on its own.
  EXPECT_EQ(ReplacePairs("aabb", {{"a", "x"}, {"b", "y"}}, 1), "xayb");
  EXPECT_EQ(ReplacePairs("abab", {{"a", "x"}}, kNoLimit, 2), "abxb");
  // A start of 0 acts as 1.
  EXPECT_EQ(ReplacePairs("abab", {{"a", "x"}}, kNoLimit, 0), "xbxb");
}

TEST(TrimTextTest, Table) {
  // Only ASCII spaces and whole ideographic spaces at character starts are trimmed; tabs and line
  // breaks are kept.
  const struct {
    std::string text, expected;
  } cases[] = {
      {"  a b  ", "a b"},
      {S({kIdeoSpace, " a", kIdeoSpace}), "a"},
      {"\ta\n", "\ta\n"},
      {"   ", ""},
      {"", ""},
      // A character whose second byte is A1 followed by A1 holds no blank.
      {S({"\xB0\xA1", kIdeoSpace}), "\xB0\xA1"},
      {"\xB0\xA1\xA1", "\xB0\xA1\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimText(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(SplitTextTest, Table) {
  using V = std::vector<std::string>;
  // A final separator ends the last piece without adding an empty one, while leading or doubled
  // separators do give empty pieces. An empty separator leaves the text whole, and empty text
  // gives no pieces.
  const struct {
    std::string text, separator;
    V expected;
  } cases[] = {
      {"a,b,c", ",", V{"a", "b", "c"}},
      {"a,b,", ",", V{"a", "b"}},
      {",a", ",", V{"", "a"}},
      {"a,,b", ",", V{"a", "", "b"}},
      {",", ",", V{""}},
      {"", ",", V{}},
      {"a\r\nb\r\n\r\n", "\r\n", V{"a", "b", ""}},
      {"ab", "", V{"ab"}},
      // A separator byte that is the second byte of a character is no
      // separator.
      {"\x81,a,b", ",", V{"\x81,a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitText(c.text, c.separator), c.expected) << testing::PrintToString(c.text);
  }
}

// Regression: a reply's ESC ] 0 ; ... BEL retitled the terminal, ESC [ 2 J
// cleared it, and a 20 MB error body was printed whole.
TEST(ShowableTextTest, DropsControlsAndEscapeSequences) {
  const std::string zhong = "\xD6\xD0";          // 中, two bytes
  const std::string euro = "\x81\x30\x84\x32";   // U+00A0, four bytes, no control
  const std::string csiC1 = "\x81\x30\x83\x37";  // U+009B, a C1 control
  const std::string nelC1 = "\x81\x30\x81\x35";  // U+0085
  // An escape sequence is dropped up to its end, and an unended control string drops the rest. CR
  // LF together becomes one blank. Other controls, including C1 controls written as four-byte
  // characters, vanish. A lone lead byte becomes ?, and an ESC after it is still seen as an
  // escape.
  const struct {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"plain", "no such bucket", "no such bucket"},
      {"title", "a\x1b]0;owned\x07z", "az"},
      {"title ended by ST", "a\x1b]2;owned\x1b\\z", "az"},
      {"clear screen", "\x1b[2J\x1b[1;1Hz", "z"},
      {"colour with parameters", "\x1b[38;5;196mred\x1b[0m", "red"},
      {"two-byte escape",
       "a\x1b"
       "cz",
       "az"},
      {"charset escape", "a\x1b(Bz", "az"},
      {"control string never ended", "ok\x1bPq#0;2;0", "ok"},
      {"escape at the end", "ok\x1b", "ok"},
      {"bell, backspace, delete, NUL-free C0",
       "a\x07\x08\x7f\x01\x1f"
       "b",
       "ab"},
      {"line breaks and tabs become blanks", "a\r\nb\nc\td\re", "a b c d e"},
      {"Chinese kept", zhong + "x" + euro, zhong + "x" + euro},
      {"C1 controls dropped", "a" + csiC1 + "2J" + nelC1 + "b", "a2Jb"},
      {"escape after a lone lead byte is not hidden", "\xC0\x1b[2Jz", "?z"},
      {"a lone lead byte at the end", "ab\xD6", "ab?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowableText(c.text), c.expected) << c.name;
  }
}

TEST(ShowableTextTest, CutsLongTextAtACharacterBoundary) {
  const std::string zhong = "\xD6\xD0";
  // A text over maxBytes is cut at a character start with room left for the three dots, so abcdefg
  // at 6 keeps abc. Dropped bytes do not count toward the limit. With no room for the mark, the
  // text is cut without it.
  const struct {
    const char* name;
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"one byte over", "abcdefg", 6, "abc..."},
      {"a character is not split", "a" + zhong + zhong + zhong, 6, "a" + zhong + "..."},
      {"dropped bytes do not count", "\x1b[2Jabcdef", 6, "abcdef"},
      {"no room for the mark", "abc", 2, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowableText(c.text, c.maxBytes), c.expected) << c.name;
  }
  // With no limit given, the output is capped at kShowableBytes, and the cap includes the closing
  // mark.
  const std::string huge(20u << 20, 'x');
  const std::string shown = ShowableText(huge);
  EXPECT_EQ(shown.size(), kShowableBytes);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
}

}  // namespace
}  // namespace pelorin
