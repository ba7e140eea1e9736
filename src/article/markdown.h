// Articles as a renderer reads them: which bytes of a Markdown text are code
// (code blocks and code spans, where an address is an example rather than a
// link of the article), and where the pictures of a Markdown or HTML text
// are named: Markdown images and the reference definitions they use, the
// img and source tags of HTML (src and every srcset candidate), and the
// "![[name.png]]" embeds of notes vaults.
//
// The block structure follows CommonMark: block quotes and list items nest,
// fenced and indented code blocks, HTML blocks, paragraphs with their lazy
// continuation lines, headings; inline, code spans, autolinks and raw HTML
// bind tighter than brackets, links never hold links, and an image inside
// another image's description is only its text. GFM tables are read as the
// paragraphs they are without the extension, which finds the same pictures.
//
// Texts are GB18030 bytes: only a byte that starts a character can be
// Markdown's punctuation (the second byte of a character may be "[" or "`").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// Bytes [begin, end) of a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// How an article's text is written, by its file's name (article/markdown.cpp
// knows the extensions).
enum class ArticleKind { kMarkdown, kHtml };

// kHtml for names ending in .html or .htm (any case), kMarkdown otherwise.
ArticleKind ArticleKindOf(std::string_view fileName);

// The code of a Markdown text, in order and not overlapping: each line of a
// fenced code block (its fences included) or an indented code block, and
// each code span (its backticks included).
std::vector<ByteRange> MarkdownCode(std::string_view text);

// One place where a text names a picture.
struct PictureReference {
  enum class Form {
    kImage,       // ![alt](destination "title")
    kDefinition,  // [label]: destination, used by an image
    kHtml,        // <img src>, <img srcset>, <source srcset>
    kEmbed,       // ![[name.png]], ![[name.png|300]]
  };
  Form form = Form::kImage;
  // The bytes to replace when the picture moves: the destination as written
  // (inside "<" and ">" when it has them; an attribute value or srcset
  // candidate without its quotes); for kEmbed the whole "![[...]]".
  std::size_t offset = 0;
  std::size_t length = 0;
  // The destination as a renderer reads it: backslash escapes (Markdown) and
  // character references decoded; for kEmbed the name before "|" and "#".
  std::string destination;
  // kEmbed: the size after "|" ("300" or "300x200"), or the text there when
  // it is no size (alt); both empty without "|".
  std::string size;
  std::string alt;
};

// The picture references of text in order of their offsets. Markdown:
// images, the definitions that images use (once each, however many use
// them), raw HTML tags and HTML blocks, and embeds; never inside code.
// HTML: the img and source tags outside comments, scripts and styles.
// Empty destinations are left out.
std::vector<PictureReference> FindPictureReferences(std::string_view text, ArticleKind kind);

// The text that kEmbed reference written as a picture at address renders
// with the same size: "![alt](address)" without a size, otherwise an img
// tag with its width (and height).
std::string EmbedReplacement(const PictureReference& embed, std::string_view address);

}  // namespace pelorin
