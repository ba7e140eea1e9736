// The link scanner and the regular-expression engine agree on which
// characters end a link, for every character of the Basic Multilingual Plane
// (no white space lies beyond it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/links.h"
#include "script/regex_object.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

TEST(LinkBlanksTest, ScannerAndRegexEngineEndLinksAtTheSameCharacters) {
  // One line per character c: "x://a" c "b". Where c is white space the link
  // ends before it.
  std::u16string wide;
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    wide += u"x://a";
    wide += static_cast<char16_t>(c);
    wide += u"b\n";
  }
  const std::string text = WideToText(wide, kCodePageGb18030);

  RegexObject regex;
  ASSERT_TRUE(regex.Search(kLinkPattern, text));
  std::vector<std::string> expected;
  for (std::int64_t i = 1; i <= regex.GetMatchCount(); ++i) {
    expected.push_back(regex.GetMatchText(i));
  }
  const std::vector<std::string> found = FindLinks(text);
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], expected[i]) << "link " << i << ": " << TextToUtf8(expected[i]);
  }
}

}  // namespace
}  // namespace pelorin
