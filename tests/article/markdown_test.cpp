// The Markdown reader against a renderer: the picture destinations it finds
// in tricky Markdown are exactly those cmark-gfm renders as pictures, and
// addresses in code are left out of the links while those of the article's
// text stay in.
#include "article/markdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "article/links.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// Percent escapes decoded, so that a renderer's normalised address and the
// finder's destination compare equal.
std::string Unpercent(const std::string& s) {
  // Each "%" followed by two hex digits becomes that one byte, so "%E5%9B%BE.png" gives the three
  // bytes E5 9B BE and then ".png". A "%" without two hex digits after it, as in "50%" or "%zz",
  // is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Two hex digits parse to a value from 0 to 255, which fits in one char byte.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own increment then moves past them.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The picture addresses of HTML rendered by cmark-gfm from markdown (UTF-8).
std::set<std::string> RenderedPictures(const std::string& markdown) {
  char name[] = "/tmp/pelorin-md-XXXXXX";
  const int fd = ::mkstemp(name);
  // These are EXPECTs, not ASSERTs, because gtest's fatal assertions compile only in functions
  // that return void, and this one returns a set.
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << markdown;
  std::string html;
  // --unsafe keeps raw HTML in the output, so the cases built from div, img and picture tags
  // render their pictures at all.
  FILE* pipe = ::popen((std::string("cmark-gfm --unsafe ") + name).c_str(), "r");
  EXPECT_NE(pipe, nullptr) << "cmark-gfm (Debian cmark-gfm) is needed";
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) html.append(buffer, n);
    // pclose gives the command's exit status, which is nonzero when cmark-gfm fails or cannot be
    // run.
    EXPECT_EQ(::pclose(pipe), 0) << "cmark-gfm failed";
  }
  ::unlink(name);
  std::set<std::string> out;
  // The rendered HTML goes through the same finder in HTML mode, so the test sets the finder's
  // Markdown mode against its own HTML mode on the renderer's output.
  for (const PictureReference& r : FindPictureReferences(html, ArticleKind::kHtml)) {
    // Both sides are decoded, since the renderer may write "b c.png" as "b%20c.png" while the
    // finder keeps the destination as it was written.
    out.insert(Unpercent(r.destination));
  }
  return out;
}

// The markdown goes in through Utf8ToText and each destination comes back through TextToUtf8.
// Embeds of the "![[...]]" kind are skipped because the renderer has no such form.
std::set<std::string> FoundPictures(const std::string& markdown) {
  std::set<std::string> out;
  for (const PictureReference& r :
       FindPictureReferences(Utf8ToText(markdown), ArticleKind::kMarkdown)) {
    if (r.form != PictureReference::Form::kEmbed) out.insert(Unpercent(TextToUtf8(r.destination)));
  }
  return out;
}

// Each case compares sets, so order and repeats don't count; only which destinations are pictures
// matters.
TEST(MarkdownPicturesTest, SameDestinationsAsTheRenderer) {
  const char* const cases[] = {
      "![a](a.png) ![b](<b c.png>) ![c](c.png \"t\") ![d](d.png 't') ![e](e.png (t))",
      "![a [nested] alt](n.png) ![esc \\] bracket](e.png) ![](x\\(1\\).png) ![](p(1).png)",
      "![a](a.png\n\"title on the next line\")\n\n![a]( spaced.png )",
      "[link](l.png) [![inner](i.png)](outer.html) ![![inner](gone.png)](kept.png)",
      "![ref][r1] ![Collapsed][] ![shortcut] ![undefined][nope] [pdf][r4]\n\n"
      "[r1]: ref.png\n[collapsed]: <coll apsed.png> \"t\"\n[SHORTCUT]:\n  short.png\n"
      "[r4]: a.pdf\n[unused]: unused.png",
      "`![code](span.png)` ``a ` ![x](double.png) `` ![after](after.png)",
      "```\n![fenced](f.png)\n```\n~~~~\n![t](t.png)\n```\n~~~~\n    "
      "![indented](i.png)\n\n![ok](ok.png)",
      "para\n    ![lazy](lazy.png)\n\n- item\n\n      ![in item code](ic.png)\n\n  "
      "![item para](ip.png)\n",
      "> ![quoted](q.png)\n> ```\n> ![q code](qc.png)\n> ```\n\n1. one\n2. ![two](two.png)",
      "<div>\n  ![in html block](hb.png)\n<img src=\"block.png\">\n</div>\n\n"
      "text <img alt=x src='inline.png' srcset=\"a1.png 1x, a2.png 2x\"> end",
      "<picture>\n<source srcset=\"s.webp\" type=\"image/webp\">\n<img src=\"s.png\">\n"
      "</picture>\n",
      "![amp](a&amp;b.png) ![pct](%E5%9B%BE.png) ![raw](图片.png) ![bs](..\\img\\a.png)",
      "x <!-- ![c](comment.png) --> \\![not](escaped.png) ![x](a.png\"x\") ![ok](ok.png)",
      "# ![heading](h.png)\n\nSetext ![s](s.png)\n---\n\n* * *\n\n![](empty-alt.png)",
      "[outer ![img](in-link.png) text](x.html) and [a](<b>) ![c]",
      "![unclosed](u.png \"title) ![ok](ok.png)",
      "| a | b |\n|---|---|\n| ![t](cell.png) | `![c](cc.png)` |",
  };
  for (const char* markdown : cases) {
    const std::set<std::string> rendered = RenderedPictures(markdown);
    // A case that rendered no picture would pass even if the finder found nothing, so each case
    // must render at least one.
    EXPECT_FALSE(rendered.empty()) << "every case renders a picture: " << markdown;
    EXPECT_EQ(FoundPictures(markdown), rendered) << markdown;
  }
}

TEST(MarkdownPicturesTest, ReferencesCarryWhatARewriteNeeds) {
  const std::string text =
      "![a](<my pic.png> \"t\") ![[note.png|300]] ![[b.png|alt text]]\n\n![x][r]\n\n[r]: r.png\n";
  const std::vector<PictureReference> refs = FindPictureReferences(text, ArticleKind::kMarkdown);
  // Four references: the inline picture, the two embeds and the definition; the use "![x][r]" adds
  // none of its own.
  ASSERT_EQ(refs.size(), 4u);
  // For an inline picture the span covers only the destination inside the angle brackets, without
  // "<", ">" or the title.
  EXPECT_EQ(text.substr(refs[0].offset, refs[0].length), "my pic.png");
  EXPECT_EQ(refs[1].form, PictureReference::Form::kEmbed);
  // For an embed the span is the whole "![[...]]", so a rewrite replaces all of it.
  EXPECT_EQ(text.substr(refs[1].offset, refs[1].length), "![[note.png|300]]");
  EXPECT_EQ(refs[1].destination, "note.png");
  // A number after "|" becomes the width of an img tag.
  EXPECT_EQ(EmbedReplacement(refs[1], "http://d/k.png"),
            "<img src=\"http://d/k.png\" width=\"300\">");
  // Text after "|" that is not a size becomes the alt text of a Markdown picture.
  EXPECT_EQ(EmbedReplacement(refs[2], "http://d/k.png"), "![alt text](http://d/k.png)");
  EXPECT_EQ(refs[3].form, PictureReference::Form::kDefinition);
  // A reference-style picture is reported at its definition, so the span is "r.png" in "[r]:
  // r.png".
  EXPECT_EQ(text.substr(refs[3].offset, refs[3].length), "r.png");
  PictureReference sized;
  sized.size = "30x20";
  // A size of the form "WxH" gives both width and height.
  EXPECT_EQ(EmbedReplacement(sized, "u"), "<img src=\"u\" width=\"30\" height=\"20\">");
}

// GB18030 characters whose second byte is "[" , "`" or "]" (0x5B, 0x60,
// 0x5D) are no Markdown.
TEST(MarkdownPicturesTest, SecondBytesOfCharactersAreNoPunctuation) {
  // The bytes go in as they are, without Utf8ToText. Each \x81 pairs with the byte after it into
  // one character, and all three pictures must still come out in order.
  const std::string text = "\x81[ ![a](a.png) \x81` ![b](b.png) \x81] ![c](c.png)";
  std::vector<std::string> found;
  for (const PictureReference& r : FindPictureReferences(text, ArticleKind::kMarkdown)) {
    found.push_back(r.destination);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

TEST(MarkdownCodeTest, LinksInCodeAreLeftOutOfTheArticle) {
  struct Case {
    const char* markdown;
    std::vector<std::string> links;  // outside code, in order
  };
  // Each case turns on a block rule. An unclosed fence runs to the end. An indented line right
  // after a paragraph continues it, but after a blank line it is code. In an item, four spaces
  // stay inside the item's paragraph. A backtick line that holds another backtick is not a fence.
  // An HTML block ends at the blank line, so the indented line after it is code. An unclosed
  // backtick is plain text.
  const Case cases[] = {
      {"see `curl -I https://a.test/x.gif` then ![](https://a.test/y.gif)",
       {"https://a.test/y.gif"}},
      {"```sh\ncurl https://a.test/1.gif\n```\n![](https://a.test/2.gif)\n",
       {"https://a.test/2.gif"}},
      {"```\nunclosed fence https://a.test/1.gif\n", {}},
      {"text\n    https://a.test/lazy.gif\n\n    https://a.test/code.gif\n",
       {"https://a.test/lazy.gif"}},
      {"- item\n\n    https://a.test/item-para.gif\n", {"https://a.test/item-para.gif"}},
      {"> ```\n> https://a.test/q.gif\n> ```\nhttps://a.test/after.gif",
       {"https://a.test/after.gif"}},
      {"``` not a fence ` https://a.test/x.gif", {"https://a.test/x.gif"}},
      {"<div>\n\n    https://a.test/code-after-html.gif\n</div>", {}},
      {"`unclosed https://a.test/u.gif", {"https://a.test/u.gif"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const FoundLink& l : CollectLinks(c.markdown, LinkScope::kOutsideMarkdownCode)) {
      found.push_back(l.address);
    }
    EXPECT_EQ(found, c.links) << c.markdown;
    // The rewrite map holds only addresses that appear in code, so any change to the text would
    // mean code was rewritten.
    EXPECT_EQ(RewriteLinks(c.markdown,
                           {{"https://a.test/q.gif", "X"},
                            {"https://a.test/1.gif", "X"},
                            {"https://a.test/code.gif", "X"}},
                           LinkScope::kOutsideMarkdownCode),
              c.markdown)
        << "code is never rewritten: " << c.markdown;
  }
}

}  // namespace
}  // namespace pelorin
