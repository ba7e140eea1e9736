/*
 * Tests the link scanning in app/links.h. FindLinks is checked against RegexObject running
 * kLinkPattern over awkward texts, so both must agree match for match. CutAddress is table-tested
 * on single matches, trimming the Markdown, HTML, CSS or autolink syntax that follows an address.
 * CollectAddresses is table-tested on whole articles. GB18030 double-byte characters are mixed
 * into the texts so that the scanners must step over multibyte sequences.
 */
#include "app/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/regex_object.h"

namespace pelorin {
namespace {

// GB18030: 图 and 片.
constexpr char kTu[] = "\xCD\xBC";
constexpr char kPian[] = "\xC6\xAC";

// The link scanner must find exactly what a regular-expression search with
// the link pattern finds.
TEST(FindLinksTest, SameMatchesAsTheRegexEngine) {
  // The two Chinese characters as GB18030 bytes, placed before, inside and after addresses in the
  // cases below.
  const std::string zh = std::string(kTu) + kPian;
  // The texts cover empty input, text with no links, non-http schemes, adjacent tags, odd
  // characters before "://", multibyte characters next to links, a bare scheme with nothing after
  // it, and high bytes right before a scheme.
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
  };
  for (const std::string& text : texts) {
    // A fresh engine for each text, so no match state carries over from the previous one.
    RegexObject regex;
    // Search must report success even when nothing matches, as with the empty text and "no links
    // at all".
    ASSERT_TRUE(regex.Search(kLinkPattern, text));
    std::vector<std::string> expected;
    // Match numbers run from 1 through GetMatchCount inclusive.
    for (std::int64_t i = 1; i <= regex.GetMatchCount(); ++i) {
      expected.push_back(regex.GetMatchText(i));
    }
    // PrintToString prints the failing text with its raw bytes escaped.
    EXPECT_EQ(FindLinks(text), expected) << testing::PrintToString(text);
  }
}

TEST(CutAddressTest, Table) {
  const std::string zh = std::string(kTu) + kPian;
  const struct {
    const char* name;
    std::string match;
    std::string expected;
  } cases[] = {
      {"Markdown", "http://x.test/a.png)", "http://x.test/a.png"},
      {"Markdown, text glued after", "http://x.test/a.png)!", "http://x.test/a.png"},
      {"double-quoted attribute", "http://x.test/a.png\"", "http://x.test/a.png"},
      {"double-quoted attribute, tag end", "http://x.test/a.png\"/>", "http://x.test/a.png"},
      // A ")" later in the match once took precedence over the quote.
      {"double quote before a later )", "http://x.test/a.png\">(see)</a>", "http://x.test/a.png"},
      {"single-quoted attribute", "http://x.test/a.png'", "http://x.test/a.png"},
      {"single-quoted attribute, tag end", "http://x.test/a.png'>", "http://x.test/a.png"},
      {"CSS url()", "http://x.test/a.png);", "http://x.test/a.png"},
      {"CSS url('')", "http://x.test/a.png');", "http://x.test/a.png"},
      {"CSS url(\"\")", "http://x.test/a.png\");", "http://x.test/a.png"},
      {"autolink", "http://x.test/a.png>", "http://x.test/a.png"},
      {"element text up to its end tag", "http://x.test/a.png</a>", "http://x.test/a.png"},
      // Once the bare link gave "http", and every "http" of the text was
      // then rewritten.
      {"bare link", "http://x.test/a.png", "http://x.test/a.png"},
      {"https", "https://x.test/a.png)", "https://x.test/a.png"},
      {"query string", "http://x.test/a.png?w=1&h=2)", "http://x.test/a.png?w=1&h=2"},
      {"address in the query", "http://x.test/p?u=http://y.test/b.png&w=1",
       "http://x.test/p?u=http://y.test/b.png&w=1"},
      // A cut at the inner ")" left "a_(b" and rewrote the text around it.
      {"parentheses inside the address", "http://x.test/a_(b).png)", "http://x.test/a_(b).png"},
      {"apostrophe inside the address", "http://x.test/it's.png)", "http://x.test/it's.png"},
      {"Chinese characters", "http://x.test/" + zh + ".png)", "http://x.test/" + zh + ".png"},
      {"first http of the match", "ftp://x.test/a\"http://y.test/b.png\"", "http://y.test/b.png"},
      {"another scheme", "ftp://x.test/a.png", ""},
      {"scheme in capitals", "HTTP://X.TEST/A.PNG", ""},
      {"http without ://", "HTTP://X.TEST/http-a.png", ""},
      {"nothing after ://", "http://)", ""},
      {"empty", "", ""},
  };
  // A match with no lowercase http scheme, or with nothing usable after "://", yields the empty
  // string.
  for (const auto& c : cases) {
    EXPECT_EQ(CutAddress(c.match), c.expected) << c.name;
  }
}

// CollectAddresses returns every http(s) address in text order, with repeats kept. Other schemes
// and capitalised schemes are skipped, and both title text and angle brackets are left out of the
// address.
TEST(CollectAddressesTest, Table) {
  using V = std::vector<std::string>;
  const std::string zh = std::string(kTu) + kPian;
  const struct {
    const char* name;
    std::string text;
    V expected;
  } cases[] = {
      {"no links", "plain text, no address here " + zh, V{}},
      {"Markdown without title", "see ![a](http://x.test/1.png) here", V{"http://x.test/1.png"}},
      {"Markdown with title", "![a](http://x.test/1.png \"t (1)\")", V{"http://x.test/1.png"}},
      {"reference definitions", "[1]: http://x.test/1.png\n[2]: <http://x.test/2.png> \"T\"\n",
       V{"http://x.test/1.png", "http://x.test/2.png"}},
      {"HTML double quotes",
       "<img src=\"http://x.test/1.png\" alt=\"a\"><img src=\"http://x.test/2.png\"/>",
       V{"http://x.test/1.png", "http://x.test/2.png"}},
      {"HTML single quotes", "<img src='http://x.test/1.png'>\n<img src='http://x.test/2.png' />",
       V{"http://x.test/1.png", "http://x.test/2.png"}},
      {"CSS url()",
       "a{background:url(http://x.test/1.png)} b{background:url('http://x.test/2.png')}",
       V{"http://x.test/1.png", "http://x.test/2.png"}},
      {"autolink", "<http://x.test/1.png>", V{"http://x.test/1.png"}},
      {"two links on one line", "![](http://x.test/1.png) and ![](http://x.test/2.png)",
       V{"http://x.test/1.png", "http://x.test/2.png"}},
      {"links glued together",
       "[![b](http://x.test/1.png)](http://x.test/page)![](https://x.test/2.png)",
       V{"http://x.test/1.png", "http://x.test/page", "https://x.test/2.png"}},
      {"repeated link", "![](http://x.test/1.png)\n![](http://x.test/1.png)",
       V{"http://x.test/1.png", "http://x.test/1.png"}},
      {"query strings", "![](http://x.test/1.png?w=1&h=2) http://x.test/2?a=b",
       V{"http://x.test/1.png?w=1&h=2", "http://x.test/2?a=b"}},
      {"bare link at the end of a line", "see http://x.test/1.png\nnext", V{"http://x.test/1.png"}},
      {"other schemes are left alone",
       "ftp://x.test/1.png HTTP://X.TEST/2.PNG ![](http://x.test/3.png)", V{"http://x.test/3.png"}},
      // A link ends at any white space of the pattern, the ideographic
      // space and the no-break space included.
      {"white space ends a bare link",
       "http://x.test/1.png\xA1\xA1next http://x.test/2.png\tx "
       "http://x.test/3.png\x81\x30\x84\x32y",
       V{"http://x.test/1.png", "http://x.test/2.png", "http://x.test/3.png"}},
      {"Chinese around and inside addresses",
       zh + "![" + zh + "](http://x.test/" + zh + ".png)" + zh, V{"http://x.test/" + zh + ".png"}},
  };
  // Each case is labelled with its name, so a failure points at the row.
  for (const auto& c : cases) {
    EXPECT_EQ(CollectAddresses(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelorin
