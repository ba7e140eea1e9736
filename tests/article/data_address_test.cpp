// Pictures an article holds itself: data: addresses decoded as browsers
// decode them, found where a renderer finds pictures (and nowhere else), and
// written back as their public addresses with every other byte kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "article/article_links.h"
#include "article/data_address.h"

namespace pelorin {
namespace {

TEST(DataAddress, DecodedAsBrowsersDecodeThem) {
  struct Case {
    const char* address;
    bool ok;
    std::string media;
    std::string bytes;  // or part of why
  };
  // Success rows pin browser leniency. The scheme and the base64 marker ignore case, and padding
  // may be missing. Blanks around the marker and white space inside the payload are skipped.
  // Percent escapes are undone before Base64, so "%3D" acts as "=". Parameters other than base64
  // stay in the media type. An empty media type stays empty rather than getting a default. In a
  // plain body "%25" becomes "%" while a malformed "%zz" is kept literally. Failure rows cover
  // bytes after padding, a lone leftover character ("aGVsb" is five characters), padding
  // mid-stream, excess padding, foreign characters and a missing comma.
  const Case cases[] = {
      {"data:image/png;base64,aGVsbG8=", true, "image/png", "hello"},
      {"DATA:image/png;BASE64,aGVsbG8=", true, "image/png", "hello"},
      {"data:image/png;charset=utf-8;base64,aGVsbG8", true, "image/png;charset=utf-8", "hello"},
      {"data:image/png; base64 ,aGVs\n bG8\r\n\t=", true, "image/png", "hello"},
      {"data:image/png;base64,aGVsbG8%3D", true, "image/png", "hello"},
      {"data:image/png;base64,%2B%2F8=", true, "image/png", "\xfb\xff"},
      {"data:,", true, "", ""},
      {"data:image/svg+xml,%3Csvg%3E%25%zz", true, "image/svg+xml", "<svg>%%zz"},
      {"data:image/svg+xml;utf8,<svg/>", true, "image/svg+xml;utf8", "<svg/>"},
      {"data:;base64,aGk=", true, "", "hi"},
      {"data:image/png;base64,aGVsbG8=x", false, "", "the Base64 is invalid"},
      {"data:image/png;base64,aGVsb", false, "", "the Base64 is invalid"},
      {"data:image/png;base64,aG=Vs", false, "", "the Base64 is invalid"},
      {"data:image/png;base64,aGVsbG8===", false, "", "the Base64 is invalid"},
      {"data:image/png;base64,!!!!", false, "", "the Base64 is invalid"},
      {"data:image/png;base64", false, "", "no \",\""},
  };
  // Every row must first pass IsDataAddress, so the decoder is only ever tested on addresses the
  // detector accepts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_TRUE(IsDataAddress(c.address));
    const DataContent content = DecodeDataAddress(c.address);
    // Streaming why makes a wrong ok flag show the decoder's own reason.
    EXPECT_EQ(content.ok, c.ok) << content.why;
    if (c.ok) {
      EXPECT_EQ(content.mediaType, c.media);
      EXPECT_EQ(content.bytes, c.bytes);
    } else {
      // Only a substring of why is checked, so the rest of the message may be reworded freely.
      EXPECT_THAT(content.why, ::testing::HasSubstr(c.bytes));
    }
  }
  // IsDataAddress looks at the very start of the text: a misspelt scheme or one leading blank
  // rejects it, even though the decoder tolerates blanks later on.
  EXPECT_FALSE(IsDataAddress("dat:image/png,x"));
  EXPECT_FALSE(IsDataAddress(" data:image/png,x"));
}

TEST(DataAddress, NamesTellApartEveryAddressAndStayShort) {
  // 3 << 20 gives 3,145,728 payload characters, so a name that embedded the address would be
  // megabytes long.
  const std::string big = "data:image/png;base64," + std::string(3 << 20, 'A');
  const std::string name = DataPictureName(big);
  // rfind with position 0 is a prefix test: the name keeps the header up to the comma, then "...#"
  // and a distinguishing tail, all under 80 characters.
  EXPECT_EQ(name.rfind("data:image/png;base64,...#", 0), 0u) << name;
  EXPECT_LT(name.size(), 80u);
  // Naming is deterministic, which is what lets a name computed before the rewrite find the same
  // picture again.
  EXPECT_EQ(DataPictureName(big), name);
  // One extra payload character must change the name.
  EXPECT_NE(DataPictureName(big + "A"), name);
  // big.substr(22) drops the 22-character header, so this address differs from big only by a blank
  // after the comma. That blank decodes to the same bytes, yet the name differs: names follow the
  // address as written, not its content.
  EXPECT_NE(DataPictureName("data:image/png;base64, " + big.substr(22)), name);
}

// The data: pictures of a text found as a renderer finds pictures: their
// offsets, and what the text holds there.
std::vector<std::string> DataFound(const std::string& text, ArticleKind kind, bool on = true) {
  LinkReading reading;
  reading.kind = kind;
  // data: addresses are only reported when this setting is on; the last check of the next test
  // shows the reading without it.
  reading.dataUris = on;
  std::vector<std::string> found;
  for (const FoundLink& link : ArticleLinks(text, reading)) {
    // An empty data field marks an ordinary web link. Prefixing "web " lets one ordered list hold
    // both kinds for comparison.
    if (link.data.empty()) {
      found.push_back("web " + link.address);
      continue;
    }
    // A data link's written form is its short name, not the address itself, so rewrite pairs are
    // keyed by DataPictureName.
    EXPECT_EQ(link.written, DataPictureName(link.data));
    // The offset must point at the full data: address inside the text; compare returns 0 only when
    // every byte matches there.
    EXPECT_EQ(text.compare(link.offset, link.data.size(), link.data), 0) << link.data;
    found.push_back(link.data);
  }
  return found;
}

TEST(DataAddress, FoundWhereRenderersFindPictures) {
  const std::string a = "data:image/png;base64,QUFB";
  const std::string b = "data:image/gif;base64,R0lG";
  // This SVG carries an http namespace inside its percent escapes. When the whole data: address is
  // one picture, that namespace must not surface as a separate link.
  const std::string svg = "data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22/%3E";
  struct Case {
    const char* name;
    std::string text;
    ArticleKind kind;
    std::vector<std::string> found;
  };
  using K = ArticleKind;
  // Only image positions count: a Markdown image, a definition used by an image, img src and
  // srcset, picture source, and raw HTML inside Markdown. A plain link to a data: address and
  // anything inside code spans or blocks yield nothing.
  const Case cases[] = {
      {"Markdown image", "![a](" + a + " \"t\")", K::kMarkdown, {a}},
      {"angle brackets", "![a](<" + a + ">)", K::kMarkdown, {a}},
      {"definition used by an image", "![a][x]\n\n[x]: " + a + "\n", K::kMarkdown, {a}},
      {"img src and srcset",
       "<img src=\"" + a + "\" srcset=\"" + b + " 2x, " + a + " 3x\">",
       K::kHtml,
       {a, b, a}},
      {"picture source",
       "<picture><source srcset='" + b + "'><img src=" + a + "></picture>",
       K::kHtml,
       {b, a}},
      {"raw HTML in Markdown", "text <img src=\"" + a + "\"> text", K::kMarkdown, {a}},
      {"an ordinary link is no picture", "[file](" + a + ")", K::kMarkdown, {}},
      {"code span and block", "`![](" + a + ")`\n\n```\n![](" + b + ")\n```\n", K::kMarkdown, {}},
      {"an SVG's namespace is no link of the article",
       "<img src=\"" + svg + "\">",
       K::kHtml,
       {svg}},
      {"web links around stay links",
       "![](http://x.test/1.png) ![](" + a + ") http://x.test/2.png",
       K::kMarkdown,
       {"web http://x.test/1.png", a, "web http://x.test/2.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFound(c.text, c.kind), c.found);
  }
  // With dataUris off, the scanner reports the namespace address, running up to the closing quote.
  // Percent escapes count as link characters, so "%22/%3E" stays in it.
  EXPECT_EQ(DataFound("<img src=\"" + svg + "\">", K::kHtml, false),
            std::vector<std::string>{"web http://www.w3.org/2000/svg%22/%3E"})
      << "without the setting nothing changes";
}

TEST(DataAddress, RewrittenInPlaceWithEveryOtherByteKept) {
  const std::string a = "data:image/png;base64,QUFB";
  const std::string b = "data:image/png;base64,QkJC";
  LinkReading reading;
  reading.kind = ArticleKind::kMarkdown;
  reading.dataUris = true;
  // a appears in an image, a srcset and an angle-bracketed destination with a title. b sits in
  // single quotes and has no pair. A web link ends the text.
  const std::string text = "# t\n![one](" + a + ") <img src='" + b + "' srcset=\"" + a +
                           " 2x\">\n![again](<" + a + "> \"title\") http://x.test/p.png\n";
  // The data picture is paired by its name, not its address; b has no pair and so must come out
  // untouched.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {DataPictureName(a), "http://cdn.test/A.png"},
      {"http://x.test/p.png", "http://cdn.test/P.png"},
  };
  // Every occurrence of a becomes the replacement, with angle brackets, title, quotes and the 2x
  // descriptor kept. The web link is rewritten by the same call.
  EXPECT_EQ(RewriteArticle(text, reading, pairs),
            "# t\n![one](http://cdn.test/A.png) <img src='" + b +
                "' srcset=\"http://cdn.test/A.png 2x\">\n![again](<http://cdn.test/A.png> "
                "\"title\") http://cdn.test/P.png\n");
}

// Exported HTML of tens of megabytes: finding, naming and rewriting its
// pictures goes once over the text, however many there are. A pass over
// the text per picture (a find from the start, a copy of the rest) takes
// minutes here; one pass, seconds even in a sanitised build.
TEST(DataAddress, AnArticleOfTensOfMegabytesIsReadInOnePass) {
  // 12 << 10 is 12,288 characters per small picture. 8 << 20 is 8,388,608 for the single big one.
  const std::string small = "data:image/png;base64," + std::string(12 << 10, 'Q');
  const std::string big = "data:image/jpeg;base64," + std::string(8 << 20, 'R');
  std::string text = "<html><body>\n";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1500; ++i) {
    // Appending the index and "AA" makes each of the 1500 addresses distinct, so each gets its own
    // name and its own pair.
    const std::string one = small + std::to_string(i) + "AA";
    text += "<p>" + std::to_string(i) + "</p><img src=\"" + one + "\">\n";
    pairs.emplace_back(DataPictureName(one), "http://cdn.test/" + std::to_string(i) + ".png");
  }
  // The big picture has no pair, so the rewrite must carry its 8 MiB across unchanged.
  text += "<img src=\"" + big + "\"></body></html>\n";
  // Roughly 1500 × 12.3 KB plus 8.4 MB comes to about 26.9 million bytes, above the 26,214,400 of
  // 25 << 20.
  ASSERT_GT(text.size(), 25u << 20);
  LinkReading reading;
  reading.kind = ArticleKind::kHtml;
  reading.dataUris = true;

  // The clock spans both finding and rewriting, since a per-picture pass in either would blow the
  // bound.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<FoundLink> links = ArticleLinks(text, reading);
  const std::string rewritten = RewriteArticle(text, reading, pairs);
  const auto took = std::chrono::steady_clock::now() - start;

  // 1500 small pictures plus the big one make 1501 links, with the big one found last.
  ASSERT_EQ(links.size(), 1501u);
  EXPECT_EQ(links.back().data, big);
  // Every small picture had a pair, so no PNG data address may remain. The big one is JPEG and
  // does not match this search.
  EXPECT_EQ(rewritten.find("data:image/png"), std::string::npos);
  EXPECT_NE(rewritten.find("<img src=\"" + big + "\">"), std::string::npos);
  EXPECT_NE(rewritten.find("<p>1499</p><img src=\"http://cdn.test/1499.png\">"), std::string::npos);
  // Sixty seconds is far above the one-pass time and far below the minutes a per-picture pass
  // takes.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 60)
      << "the text is read more than once per picture";
}

}  // namespace
}  // namespace pelorin
