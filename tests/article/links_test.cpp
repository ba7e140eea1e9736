/*
 * Checks the article link scanner in four ways. FindLinks must return exactly the matches of a
 * regular-expression search with kLinkPattern, including around multi-byte characters.
 * CollectLinks must give, for each article, the addresses to download and the written spans that
 * RewriteLinks swaps for numbered names. RewriteLinks must touch only whole links that have a
 * pair. DecodeCharacterReferences must decode only well-formed, in-range references. Chinese cases
 * are written as UTF-8 literals and passed through U, so the scanner sees them in the article's
 * own encoding.
 */
#include "article/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "article/character_references.h"
#include "script/regex_object.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// GB18030: 图 and 片.
constexpr char kTu[] = "\xCD\xBC";
constexpr char kPian[] = "\xC6\xAC";

// The link scanner must find exactly what a regular-expression search with
// the link pattern finds.
TEST(FindLinksTest, SameMatchesAsTheRegexEngine) {
  // Two-byte characters placed around, inside and right after addresses test where a link may
  // start and end in multi-byte text.
  const std::string zh = std::string(kTu) + kPian;
  // The texts cover no input, schemes of any letters, upper case, non-letter characters before a
  // scheme, an empty or cut-off address, and multi-byte sequences glued to links. The last row
  // puts a scheme letter that is really the second byte of a character just before "://".
  const std::string texts[] = {
      "",
      "no links at all",
      "see x://1 and y://2",
      "![a](http://x.test/1.png \"t\")![b](https://x.test/2.png)\n",
      "<img src='HTTP://X.TEST/1.PNG'/>\t<a href=\"ftp://x/y\">z</a>",
      "a_b://c [x]://y `q`://r ^://s 1://t ://u -http://v",
      zh + "http://x.test/" + zh + ".png" + zh + "\r\nhttp://x.test/2\xA1\xA1" + zh,
      "http://x.test/1\x81\x30\x84\x32http://x.test/2\x84\x31\x95\x33z",
      "http://\nhttp:// http://x:/ x:/y x://",
      "\xD6\xD0x://1 \x94\x39\xFC\x36y://2",
      // A scheme letter that is the second byte of a character before "://".
      "\xB0h://1 \xB0hx://2 \x81\x30\x81\x30http://3 @http://4 ~x://5 \xB0[://6",
  };
  // A fresh RegexObject per text keeps matches from one text out of the next. Search must succeed
  // even when nothing matches, as for the empty text.
  for (const std::string& text : texts) {
    RegexObject regex;
    ASSERT_TRUE(regex.Search(kLinkPattern, text));
    std::vector<std::string> expected;
    // Match indices run from 1 to GetMatchCount inclusive.
    for (std::int64_t i = 1; i <= regex.GetMatchCount(); ++i) {
      expected.push_back(regex.GetMatchText(i));
    }
    // PrintToString shows the raw bytes of the failing text escaped, which the multi-byte rows
    // need.
    EXPECT_EQ(FindLinks(text), expected) << testing::PrintToString(text);
  }
}

// U lets the cases be written as readable UTF-8 literals; what the scanner sees is what Utf8ToText
// returns for them.
std::string U(const char* utf8) {
  return Utf8ToText(utf8);
}

// Each case: an article, the addresses its links download (in order), and
// the article written back when the k-th link is relinked to "Nk" (a link
// repeated gets the number of its first occurrence).
TEST(CollectLinksTest, WhatIsFetchedAndWhatIsWrittenBack) {
  using V = std::vector<std::string>;
  // fetched lists link.address values, with character references already decoded. back is the text
  // after the k-th link is rewritten to "Nk".
  const struct {
    const char* name;
    std::string text;
    V fetched;
    std::string back;
  } cases[] = {
      // Chinese prose has no blank after an address.
      {"CJK punctuation ends a bare address",
       U("（图片来源：https://pics.example.org/fig.png）：见上图。"),
       V{"https://pics.example.org/fig.png"}, U("（图片来源：N1）：见上图。")},
      {"full stop glued to an address", U("见https://pics.example.org/a.png。下一段"),
       V{"https://pics.example.org/a.png"}, U("见N1。下一段")},
      {"each mark ends one",
       U("http://x/1，http://x/2、http://x/3；http://x/4！http://x/5？http://x/6"
         "《http://x/7》【http://x/8】“http://x/9”http://x/10…http://x/11：http://x/12。"),
       V{"http://x/1", "http://x/2", "http://x/3", "http://x/4", "http://x/5", "http://x/6",
         "http://x/7", "http://x/8", "http://x/9", "http://x/10", "http://x/11", "http://x/12"},
       U("N1，N2、N3；N4！N5？N6《N7》【N8】“N9”N10…N11：N12。")},
      {"raw Chinese path and full-width letters stay",
       U("见http://x/图片猫.png。http://x/ｐｉｃ１.png，"),
       V{U("http://x/图片猫.png"), U("http://x/ｐｉｃ１.png")}, U("见N1。N2，")},
      {"full-width parentheses inside a path stay", U("见http://x/猫（1）.png。"),
       V{U("http://x/猫（1）.png")}, U("见N1。")},
      {"full-width remark after an address", U("见http://x/a.png（图1）。http://x/b.png（图2）"),
       V{"http://x/a.png", "http://x/b.png"}, U("见N1（图1）。N2（图2）")},
      {"unclosed full-width parenthesis", U("http://x/a.png（来源：网络"), V{"http://x/a.png"},
       U("N1（来源：网络")},

      // Sentence punctuation after a bare address.
      {"trailing comma", "see http://a.example/b.png, then", V{"http://a.example/b.png"},
       "see N1, then"},
      {"trailing punctuation of every kind",
       "(see http://x/1.png.) *http://x/2.png*! http://x/3.png?! 'http://x/4.png'; "
       "_http://x/5.png_ ~http://x/6.png~:",
       V{"http://x/1.png", "http://x/2.png", "http://x/3.png", "http://x/4.png", "http://x/5.png",
         "http://x/6.png"},
       "(see N1.) *N2*! N3?! 'N4'; _N5_ ~N6~:"},
      {"balanced parentheses stay, punctuation after them goes",
       "see http://x/a_(b).png. and http://x/Foo_(bar)",
       V{"http://x/a_(b).png", "http://x/Foo_(bar)"}, "see N1. and N2"},
      {"closed by its own bracket: taken as written",
       "[x](http://x/a_) <http://x/b.png.> [http://x/c.]",
       V{"http://x/a_", "http://x/b.png.", "http://x/c."}, "[x](N1) <N2> [N3]"},

      // Removing the end at "<" once broke no test.
      {"element text up to its end tag", "<a>http://x.test/a.png</a>", V{"http://x.test/a.png"},
       "<a>N1</a>"},

      // Character references in attributes.
      {"&amp; in an attribute", "<img src=\"https://x/c.png?w=1&amp;h=2\">",
       V{"https://x/c.png?w=1&h=2"}, "<img src=\"N1\">"},
      {"numeric reference", "<img src='https://x/i.jpg?resize=150%2C150&#038;ssl=1'>",
       V{"https://x/i.jpg?resize=150%2C150&ssl=1"}, "<img src='N1'>"},
      {"references of every form",
       U("<a href=\"http://x/猫.png?a=&#x26;&quot;&lt;&#x732B;&#0;&nosuch;&amp\">"),
       V{U("http://x/猫.png?a=&\"<猫&#0;&nosuch;&amp")}, "<a href=\"N1\">"},
      // Regression: a quote written as a reference in a CSS address was taken
      // into it, and the rewrite destroyed the closing one.
      {"CSS address in referenced quotes",
       "<p style=\"background-image:url(&#34;https://x/640?wx_fmt=png&#34;)\">",
       V{"https://x/640?wx_fmt=png"}, "<p style=\"background-image:url(&#34;N1&#34;)\">"},
      {"every spelling of a referenced quote or parenthesis",
       "url(&quot;http://x/1.png&quot;) url(&#x22;http://x/2.png&#X22;) "
       "url(&apos;http://x/3.png&#39;) url(&#40;http://x/4_&#40;a&#41;.png&#41;) "
       "(http://x/5.png&rpar;",
       V{"http://x/1.png", "http://x/2.png", "http://x/3.png", "http://x/4_(a).png",
         "http://x/5.png"},
       "url(&quot;N1&quot;) url(&#x22;N2&#X22;) url(&apos;N3&#39;) url(&#40;N4&#41;) (N5&rpar;"},
      {"other references stay in the address", "url(&#34;http://x/a.png?a=1&amp;b=&#50;&#34;)",
       V{"http://x/a.png?a=1&b=2"}, "url(&#34;N1&#34;)"},

      // Two addresses, one inside the other, one after the other.
      {"link text and destination are two addresses", "[https://x/a.png](https://x/a.png)",
       V{"https://x/a.png", "https://x/a.png"}, "[N1](N1)"},
      {"links glued together",
       "[![b](http://x.test/1.png)](http://x.test/page)![](https://x.test/2.png)",
       V{"http://x.test/1.png", "http://x.test/page", "https://x.test/2.png"},
       "[![b](N1)](N2)![](N3)"},
      {"address inside another scheme's address", "ftp://m/?u=http://a/x.png", V{},
       "ftp://m/?u=http://a/x.png"},
      {"address inside an address",
       "https://proxy.example/?url=https://a/x.png ![](https://a/x.png)",
       V{"https://proxy.example/?url=https://a/x.png", "https://a/x.png"}, "N1 ![](N2)"},
      {"glued after a quote", "ftp://x.test/a\"http://y.test/b.png\"", V{"http://y.test/b.png"},
       "ftp://x.test/a\"N1\""},

      // Forms that work as they are.
      {"Markdown with title", "![a](http://x.test/1.png \"t (1)\")", V{"http://x.test/1.png"},
       "![a](N1 \"t (1)\")"},
      {"destination on the next line", "![a](\nhttp://x.test/1.png)", V{"http://x.test/1.png"},
       "![a](\nN1)"},
      {"reference definitions", "[1]: http://x.test/1.png\n[2]: <http://x.test/2.png> \"T\"\n",
       V{"http://x.test/1.png", "http://x.test/2.png"}, "[1]: N1\n[2]: <N2> \"T\"\n"},
      {"attributes, srcset and data-src",
       "<img src='http://x/1.png' srcset=\"http://x/2.png 1x, http://x/3.png 2x\" "
       "data-src=\"http://x/4.png\"/>",
       V{"http://x/1.png", "http://x/2.png", "http://x/3.png", "http://x/4.png"},
       "<img src='N1' srcset=\"N2 1x, N3 2x\" data-src=\"N4\"/>"},
      {"quoted: the quote ends it", "<img src=\"http://x/a).png\"><img src='http://x/it's'>",
       V{"http://x/a).png", "http://x/it"}, "<img src=\"N1\"><img src='N2's'>"},
      {"CSS url()", "a{background:url(http://x/1.png)} b{background:url('http://x/2.png')}",
       V{"http://x/1.png", "http://x/2.png"}, "a{background:url(N1)} b{background:url('N2')}"},
      {"query strings, percent escapes, apostrophe",
       "![](http://x/1.png?w=1&h=2) ![](http://x/%E5%9B%BE.png) ![](http://x/it's.png)",
       V{"http://x/1.png?w=1&h=2", "http://x/%E5%9B%BE.png", "http://x/it's.png"},
       "![](N1) ![](N2) ![](N3)"},
      {"host in brackets", "http://[::1]:8080/a.png]", V{"http://[::1]:8080/a.png"}, "N1]"},
      {"repeated link", "![](http://x.test/1.png)\n![](http://x.test/1.png)",
       V{"http://x.test/1.png", "http://x.test/1.png"}, "![](N1)\n![](N1)"},
      {"white space ends a link",
       U("http://x/1.png\u3000next http://x/2.png\tx http://x/3.png\u00A0y"),
       V{"http://x/1.png", "http://x/2.png", "http://x/3.png"}, U("N1\u3000next N2\tx N3\u00A0y")},
      {"tags end a bare address", "http://x/a.png<br>", V{"http://x/a.png"}, "N1<br>"},
      {"no address",
       "ftp://x/1.png HTTP://X/2.PNG xhttp://x/3.png http:// http://. HTTP://X/http-4.png", V{},
       "ftp://x/1.png HTTP://X/2.PNG xhttp://x/3.png http:// http://. HTTP://X/http-4.png"},
      {"no links", U("plain text, no address here 图片"), V{},
       U("plain text, no address here 图片")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FoundLink> links = CollectLinks(c.text);
    V fetched;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const FoundLink& link : links) {
      // The written form is the exact span at the link's offset, references left undecoded. In the
      // "&amp;" case, written holds "&amp;" while address holds "&".
      EXPECT_EQ(c.text.substr(link.offset, link.written.size()), link.written);
      fetched.push_back(link.address);
      pairs.emplace_back(link.written, "N" + std::to_string(pairs.size() + 1));
    }
    EXPECT_EQ(fetched, c.fetched);
    // Rewriting with the collected pairs must give back the text with only the link spans
    // replaced.
    EXPECT_EQ(RewriteLinks(c.text, pairs), c.back);
  }
}

// Only whole links whose written address has a pair change; the rest of the
// text stays byte for byte.
TEST(RewriteLinksTest, OnlyWholeLinksWithAPair) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Each row is a text, its pairs in priority order, and the only acceptable output.
  const struct {
    const char* name;
    std::string text;
    Pairs pairs;
    std::string expected;
  } cases[] = {
      {"a longer address is not rewritten by its beginning",
       "a http://x/p b http://x/p?q c",
       {{"http://x/p", "N1"}},
       "a N1 b http://x/p?q c"},
      {"an address inside another is not rewritten",
       "ftp://m/?u=http://a/x.png https://p/?u=http://a/x.png http://a/x.png",
       {{"http://a/x.png", "N"}},
       "ftp://m/?u=http://a/x.png https://p/?u=http://a/x.png N"},
      {"letter case must match", "http://x/A http://x/a", {{"http://x/a", "N"}}, "http://x/A N"},
      {"first pair wins", "http://u http://u", {{"http://u", "N1"}, {"http://u", "N2"}}, "N1 N1"},
      {"replacement text is never searched again",
       "http://a",
       {{"http://a", "http://a/b"}, {"http://a/b", "X"}},
       "http://a/b"},
      {"pairs match the address as written",
       "<img src=\"http://x/?a&amp;b\">",
       {{"http://x/?a&b", "X"}, {"http://x/?a&amp;b", "N"}},
       "<img src=\"N\">"},
      // 0xB0 0x68 is one character whose second byte is "h": no link starts
      // inside it.
      {"no link starts inside a two-byte character",
       "\xB0http://x http://x",
       {{"http://x", "N"}},
       "\xB0http://x N"},
      {"empty old text and no pairs", "http://x", {{"", "X"}}, "http://x"},
  };
  // The row name is streamed with a failure, since the texts alone can be hard to tell apart.
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteLinks(c.text, c.pairs), c.expected) << c.name;
  }
}

// References decode only when well formed. Names are case-sensitive, and decimal or hex digits may
// carry leading zeros. Zero, surrogates, values above 0x10FFFF, overflowing numbers and empty
// digit lists stay as written. Unknown names and a name with no semicolon also stay, as do lone
// ampersands. Empty input gives empty output.
TEST(DecodeCharacterReferencesTest, Table) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a&amp;b&AMP;c", "a&b&AMP;c"},  // names are case-sensitive
      {"&#38;&#x26;&#X26;&#0038;", "&&&&"},
      {"&lt;&gt;&quot;&apos;&nbsp;", U("<>\"'\u00A0")},
      {U("&#x732B;&#29483;&#x1F600;"), U("猫猫\U0001F600")},
      {"&#0;&#xD800;&#x110000;&#99999999999;&#;&#x;",
       "&#0;&#xD800;&#x110000;&#99999999999;&#;&#x;"},
      {"&amp &nosuch; &thetasym;& &", U("&amp &nosuch; \u03D1& &")},
      {"", ""},
  };
  // The input is streamed with a failure so the failing row is visible.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCharacterReferences(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace pelorin
