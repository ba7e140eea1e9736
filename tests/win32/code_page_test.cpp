// The code-page converter over the system's routines.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "util/codepage.h"

namespace pelorin {
namespace {

// Without code page 54936 a text must not come back empty: the characters of
// code page 936 keep their bytes and only the others are replaced.
TEST(Win32CodePage, TextsSurviveWithOrWithoutGb18030) {
  const std::string chinese = "\xD6\xD0\xCE\xC4 abc";  // "中文 abc" in 936 and GB18030
  EXPECT_EQ(TextToUtf8(chinese), "中文 abc");
  EXPECT_EQ(Utf8ToText("中文 abc"), chinese);
  EXPECT_EQ(TextToWide(chinese, kCodePageGb18030), u"中文 abc");
  EXPECT_EQ(WideToText(u"中文 abc", kCodePageGb18030), chinese);

  const std::string beyond = Utf8ToText("a\xF0\x9F\x98\x80z");  // U+1F600
  if (IsValidCodePage(54936)) {
    EXPECT_EQ(beyond, "a\x94\x39\xFC\x36z");
  } else {
    EXPECT_EQ(beyond.front(), 'a');
    EXPECT_EQ(beyond.back(), 'z');
    EXPECT_GT(beyond.size(), 2u) << "the character was dropped, not replaced";
  }
}

// UTF-8 and UTF-16 need no code page table: everything round-trips, also on
// systems without 54936.
TEST(Win32CodePage, Utf8AndWideRoundTrip) {
  const std::string utf8 = "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xF0\xA0\x80\x80z";
  const std::u16string wide = TextToWide(utf8, kCodePageUtf8);
  EXPECT_EQ(wide, u"a\u4E2D\U0001F600\U00020000z");
  EXPECT_EQ(WideToText(wide, kCodePageUtf8), utf8);
  EXPECT_TRUE(TextToWide("x", 12345).empty()) << "an unknown code page converts nothing";
}

}  // namespace
}  // namespace pelorin
