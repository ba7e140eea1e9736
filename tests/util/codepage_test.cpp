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
