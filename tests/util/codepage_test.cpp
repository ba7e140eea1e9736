#include "util/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace pelorin {
namespace {

// The same characters in GB18030 and in UTF-8: 中 (two bytes in GB18030),
// an emoji U+1F600 and the rare ideograph U+20000 (four bytes each).
constexpr char kZhongGb[] = "\xD6\xD0";
constexpr char kZhongUtf8[] = "\xE4\xB8\xAD";
constexpr char kEmojiGb[] = "\x94\x39\xFC\x36";
constexpr char kEmojiUtf8[] = "\xF0\x9F\x98\x80";
constexpr char kRareGb[] = "\x95\x32\x82\x36";
constexpr char kRareUtf8[] = "\xF0\xA0\x80\x80";

// A run of ASCII longer than a piece, with no place a piece may end, is
// converted in one pass (it was scanned again from every byte: minutes for
// a megabyte).
TEST(CodepageLongTexts, LongAsciiRunWithoutAPieceEndConvertsInOnePass) {
  const std::string text = std::string(8u << 20, 'a') + "\xD6\xD0";  // ... 中
  const std::string utf8 = TextToUtf8(text);
  ASSERT_EQ(utf8.size(), (8u << 20) + 3);
  EXPECT_EQ(utf8.substr(utf8.size() - 4), "a\xE4\xB8\xAD");
  EXPECT_EQ(Utf8ToText(utf8), text);
}

TEST(PercentDecodeTest, Table) {
  const struct {
    const char* name;
    std::string text;
    bool recode;
    std::string expected;
  } cases[] = {
      {"no escapes", "a/b.png", false, "a/b.png"},
      {"no escapes, recoded ASCII", "a/b.png", true, "a/b.png"},
      {"capital escape", "a%2Fb", false, "a/b"},
      {"small escape", "a%2fb", false, "a/b"},
      {"percent at the end adds nothing", "ab%", false, "ab"},
      {"one digit at the end", "ab%4", false, "ab\x40"},
      {"one zero digit at the end", "ab%0", false, "ab"},
      {"escaped zero byte", "a%00b", false, "ab"},
      // Not a digit: -2, so 16 * -2 + -2 = -34, whose low byte is 0xDE.
      {"not hexadecimal", "%zz", false, "\xDE"},
      {"two-byte text copied", std::string(kZhongGb) + "%41", false, std::string(kZhongGb) + "A"},
      {"Chinese as UTF-8 escapes, kept", "%E4%B8%AD", false, kZhongUtf8},
      {"Chinese as UTF-8 escapes, recoded", "%E4%B8%AD.png", true, std::string(kZhongGb) + ".png"},
      {"emoji as UTF-8 escapes, recoded", "%F0%9F%98%80", true, kEmojiGb},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.recode), c.expected) << c.name;
  }
}

// Texts are GB18030 so that characters beyond the old two-byte code page
// (emoji, rare ideographs) survive instead of turning into "?".
// Encoding is what keeps a key with reserved characters one value on the
// wire, and decoding gives it back.
TEST(PercentEncodeTest, ReservedBytesAreEscapedAndDecodeBack) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* keep;
    std::string expected;
  };
  const Case cases[] = {
      {"unreserved stay", "Az09-_.~", "", "Az09-_.~"},
      {"query delimiters", "a&b=c#d%e f+g", "", "a%26b%3Dc%23d%25e%20f%2Bg"},
      {"slash kept on request", "dir/a b", "/", "dir/a%20b"},
      {"slash escaped otherwise", "dir/a", "", "dir%2Fa"},
      {"UTF-8 bytes upper-case hex", "\xE4\xB8\xAD", "", "%E4%B8%AD"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string encoded = PercentEncode(c.bytes, c.keep);
    EXPECT_EQ(encoded, c.expected) << c.name;
    EXPECT_EQ(PercentDecode(encoded, false), c.bytes) << c.name;
  }
}

TEST(CodePageTest, CharactersBeyondTheTwoByteCodePageRoundTrip) {
  const std::string text = std::string("a") + kZhongGb + kEmojiGb + " " + kRareGb + "b";
  const std::string utf8 = std::string("a") + kZhongUtf8 + kEmojiUtf8 + " " + kRareUtf8 + "b";

  EXPECT_EQ(TextToUtf8(text), utf8);
  EXPECT_EQ(Utf8ToText(utf8), text);
  EXPECT_EQ(RecodeUtf8Text(utf8), text);
  const std::u16string wide = u"a中😀 \U00020000b";
  EXPECT_EQ(TextToWide(text, kCodePageGb18030), wide);
  EXPECT_EQ(TextToWide(utf8), wide);
  EXPECT_EQ(WideToText(wide), text);
  EXPECT_EQ(WideToText(wide, kCodePageUtf8), utf8);

  // Through the text routines and back out: the characters stay whole.
  std::string edited = ReplaceText(text, "B", "c", 1, kNoLimit, false);
  edited = ReplacePairs(edited, {{" ", kZhongGb}});
  EXPECT_EQ(FindText(edited, kRareGb), 10);
  EXPECT_EQ(TrimText(std::string("\xA1\xA1") + kEmojiGb + " "), kEmojiGb);
  EXPECT_EQ(Utf8ToText(TextToUtf8(edited)), edited);
  EXPECT_EQ(TextToUtf8(edited),
            std::string("a") + kZhongUtf8 + kEmojiUtf8 + kZhongUtf8 + kRareUtf8 + "c");
}

TEST(CodePageTest, SystemCodePageIsTheTextCodePage) {
  EXPECT_EQ(TextToWide(kZhongGb, kCodePageSystem), u"中");
  EXPECT_EQ(WideToText(u"中", kCodePageGb18030), kZhongGb);
  EXPECT_EQ(TextToWide("abc", 1252), u"");
  EXPECT_EQ(WideToText(u"abc", 1252), "");
}

TEST(CodePageTest, EmptyInputsAndZeroBytes) {
  EXPECT_EQ(TextToUtf8(""), "");
  EXPECT_EQ(Utf8ToText(""), "");
  EXPECT_EQ(TextToWide(""), u"");
  EXPECT_EQ(WideToText(u""), "");
  using namespace std::string_literals;
  EXPECT_EQ(Utf8ToText("ab\0cd"s), "ab");
  EXPECT_EQ(TextToUtf8("ab\0cd"s), "ab");
  EXPECT_EQ(WideToText(u"ab\0cd"s), "ab");
}

TEST(CodePageTest, InvalidInputBecomesReplacementCharacters) {
  const std::string gbReplacement = "\x84\x31\xA4\x37";  // U+FFFD
  // A stray continuation byte, a truncated sequence at the end.
  EXPECT_EQ(Utf8ToText("a\x80"
                       "b\xE4\xB8"),
            "a" + gbReplacement + "b" + gbReplacement);
  EXPECT_EQ(TextToWide("a\xFF"
                       "b"),
            u"a\uFFFDb");
  // A lone surrogate has no encoding at all.
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(WideToText(lone), "a?b");
  // A text cut in the middle of a character.
  EXPECT_EQ(TextToUtf8("a\xD6"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

std::string Utf8Of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

std::string Repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Long texts are converted in pieces: a text made of a sample repeated past
// many pieces converts to the sample's conversion repeated, whatever falls
// on the seams (characters of two and four bytes, the private-use
// overrides, bytes that are not valid, a long stretch without ASCII). Each
// sample ends with a line break, after which a converter starts afresh.
TEST(CodePageTest, LongTextsConvertLikeTheirParts) {
  const std::string cjkLine = Repeated(kZhongUtf8, 40000) + "\n";  // 120 KB without ASCII
  const struct {
    const char* name;
    std::string utf8;
  } utf8Cases[] = {
      {"mixed", std::string("ab ") + kZhongUtf8 + kEmojiUtf8 + "c" + kRareUtf8 +
                    "\xEE\x9E\x8D\xF0\xA0\x82\x87 d\n"},
      {"not UTF-8", "a\x80 b\xE4\xB8 c\xF0\x9F\n"},
      {"ASCII", "plain words, 12345.\n"},
      {"no ASCII for long", cjkLine},
  };
  for (const auto& c : utf8Cases) {
#ifdef _WIN32
    // The system converter swallows the byte after a sequence cut short
    // (here the line break), so the short text is the one that differs.
    if (std::string(c.name) == "not UTF-8") continue;
#endif
    const std::size_t times = 300000 / c.utf8.size() + 3;
    EXPECT_EQ(Utf8ToText(Repeated(c.utf8, times)), Repeated(Utf8ToText(c.utf8), times)) << c.name;
  }
  const struct {
    const char* name;
    std::string gb;
  } gbCases[] = {
      {"mixed",
       std::string("ab ") + kZhongGb + kEmojiGb + "c" + kRareGb + "\x84\x31\x82\x36\xFE\x51 d\n"},
      {"not GB18030", "a\x81\x30/A \xFF\x80 b\xD6\n"},
      {"ASCII", "plain words, 12345.\n"},
      {"no ASCII for long", Utf8ToText(cjkLine)},
  };
  for (const auto& c : gbCases) {
    const std::size_t times = 300000 / c.gb.size() + 3;
    EXPECT_EQ(TextToUtf8(Repeated(c.gb, times)), Repeated(TextToUtf8(c.gb), times)) << c.name;
  }
}

// A long text is converted through tables of the characters, a short one
// character by character by the system's converter: both give the same
// bytes for every character of the BMP and for supplementary characters
// spread over their whole range, in both directions.
TEST(CodePageTest, LongTextsConvertAsEachCharacterAlone) {
  std::string utf8;
  std::string gbOneByOne;
  std::vector<std::string> characters;
  for (char32_t c = 1; c <= 0x10FFFF; c += c < 0x10000 ? 1 : 89) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    characters.push_back(Utf8Of(c));
    utf8 += characters.back();
    gbOneByOne += Utf8ToText(characters.back());
  }
  const std::string gb = Utf8ToText(utf8);
  if (gb != gbOneByOne) {
    std::vector<std::string> differ;
    for (const std::string& c : characters) {
      if (Utf8ToText(std::string(70000, 'a') + c).substr(70000) != Utf8ToText(c) &&
          differ.size() < 30) {
        differ.push_back(c);
      }
    }
    ADD_FAILURE() << "to GB18030 as a long text and alone differ: "
                  << ::testing::PrintToString(differ);
  }
  // Each character's code read back alone, against the long text read back.
  std::string utf8OneByOne;
  for (const std::string& c : characters) utf8OneByOne += TextToUtf8(Utf8ToText(c));
  EXPECT_TRUE(TextToUtf8(gbOneByOne) == utf8OneByOne)
      << "from GB18030 as a long text and alone differ";
}

// Every character a user can paste survives the trip to a text and back.
TEST(CodePageTest, EveryCharacterRoundTrips) {
  std::vector<std::string> characters;
  std::string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    characters.push_back(Utf8Of(c));
    all += characters.back();
  }
  const std::string text = Utf8ToText(all);
  if (TextToUtf8(text) != all) {
    // Name the characters that change.
    std::vector<std::string> failures;
    for (const std::string& c : characters) {
      if (TextToUtf8(Utf8ToText(c)) != c && failures.size() < 30) failures.push_back(c);
    }
    ADD_FAILURE() << "characters that do not come back: " << ::testing::PrintToString(failures);
  }
  const std::u16string wide = TextToWide(text, kCodePageGb18030);
  EXPECT_EQ(WideToText(wide, kCodePageGb18030), text);
  EXPECT_EQ(WideToText(wide, kCodePageUtf8), all);
}

// The private-use characters the system's converter cannot code take their
// GB18030 codes, and the six ideographs whose two-byte codes they share keep
// theirs; no other character moves.
TEST(CodePageTest, PrivateUseCharactersTakeTheirGb18030Codes) {
  const struct {
    const char* utf8;
    std::string gb;
  } cases[] = {
      {"\xEE\x9E\x8D", "\x84\x31\x82\x36"},      // U+E78D
      {"\xEE\xA0\x9E", "\x82\x35\x90\x37"},      // U+E81E
      {"\xEE\xA0\x96", "\xFE\x51"},              // U+E816
      {"\xF0\xA0\x82\x87", "\x95\x32\x90\x31"},  // U+20087
      {"\xEF\xB8\x90", "\xA6\xD9"},              // U+FE10
      {"\xE4\xB8\xAD", "\xD6\xD0"},              // 中
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToText(c.utf8), c.gb) << c.utf8;
    EXPECT_EQ(TextToUtf8(c.gb), c.utf8) << c.utf8;
  }
  EXPECT_EQ(TextToUtf8(Utf8ToText("x \xEE\x9E\x8D y")), "x \xEE\x9E\x8D y");
}

}  // namespace
}  // namespace pelorin
