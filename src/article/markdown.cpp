/*
 * Finds the code ranges and picture references of an article, reading Markdown much as CommonMark
 * does and HTML by its tags. Every pass reads a masked copy (Masked) for syntax and the original
 * text for values, at the same offsets. For Markdown, ParseBlocks splits the lines into code,
 * paragraphs, headings and HTML blocks. The paragraphs are joined (Joined) and all their reference
 * definitions are read before any inline parse, so a reference may come before its definition.
 * ParseInlines then collects code spans and images, AddHtmlPictures reads the HTML blocks, and
 * ReadMarkdown merges, sorts and filters the results, with offsets into the original text.
 */
#include "article/markdown.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "article/character_references.h"
#include "util/text.h"

namespace pelorin {
namespace {

// A copy of text in which every byte of a character beyond ASCII reads
// 0x80: what remains ASCII is exactly the characters that are ASCII, so no
// second byte of a character is ever taken for punctuation.
std::string Masked(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // CharacterLength is raised to at least 1 so the loop always advances, and the i < size test
    // keeps a character cut short at the end of the text from being written past it.
    std::size_t n = std::max<std::size_t>(1, CharacterLength(text, i));
    for (; n > 0 && i < text.size(); --n) out[i++] = '\x80';
  }
  return out;
}

bool IsSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}
bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}
bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAsciiPunctuation(char c) {
  // The four ranges are the 32 printable ASCII characters that are neither letters nor digits;
  // backslash escapes, destinations, titles and labels all test against this set.
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsNoCase(std::string_view text, std::size_t at, std::string_view word) {
  // min keeps the subtraction from wrapping when at lies past the end; word must already be lower
  // case, since only the text side is folded.
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

// ---------------------------------------------------------------- HTML tags

struct Attribute {
  // valueOffset and valueLength index the string the tag was read from and exclude any quotes;
  // hasValue is false for a bare attribute such as "hidden".
  std::string name;  // lower case
  std::size_t valueOffset = 0;
  std::size_t valueLength = 0;
  bool hasValue = false;
};

struct Tag {
  std::size_t end = 0;  // just after ">"
  std::string name;     // lower case; empty for a closing tag
  std::vector<Attribute> attributes;
};

// The open tag at m[at] ("<" name attributes "/"? ">", as CommonMark's raw
// HTML has it, white space including line ends), or nullopt.
std::optional<Tag> OpenTagAt(std::string_view m, std::size_t at) {
  // Anything else that starts with "<" gives nullopt, closing tags and comments included, as does
  // a tag whose ">" never comes; a name is letters, digits and "-" after a first letter.
  std::size_t i = at + 1;
  if (i >= m.size() || !IsAsciiLetter(m[i])) return std::nullopt;
  Tag tag;
  while (i < m.size() && (IsAsciiLetter(m[i]) || IsDigit(m[i]) || m[i] == '-')) {
    tag.name += Lower(m[i++]);
  }
  while (true) {
    const std::size_t blankStart = i;
    while (i < m.size() && IsWhite(m[i])) ++i;
    if (i >= m.size()) return std::nullopt;
    if (m[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (m[i] == '/' && i + 1 < m.size() && m[i + 1] == '>') {
      tag.end = i + 2;
      return tag;
    }
    const char c = m[i];
    // An attribute must follow at least one blank, so "<a"b>" is no tag; its name must start with
    // a letter, "_" or ":".
    if (i == blankStart || !(IsAsciiLetter(c) || c == '_' || c == ':')) return std::nullopt;
    Attribute a;
    while (i < m.size() && (IsAsciiLetter(m[i]) || IsDigit(m[i]) || m[i] == '_' || m[i] == '.' ||
                            m[i] == ':' || m[i] == '-')) {
      a.name += Lower(m[i++]);
    }
    std::size_t j = i;
    while (j < m.size() && IsWhite(m[j])) ++j;
    if (j < m.size() && m[j] == '=') {
      ++j;
      while (j < m.size() && IsWhite(m[j])) ++j;
      if (j >= m.size()) return std::nullopt;
      if (m[j] == '"' || m[j] == '\'') {
        // A quoted value runs to the next same quote, across line ends and ">" characters; with no
        // closing quote the whole tag is rejected.
        const std::size_t close = m.find(m[j], j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        a.valueOffset = j + 1;
        a.valueLength = close - j - 1;
        i = close + 1;
      } else {
        const std::size_t start = j;
        while (j < m.size() && !IsWhite(m[j]) &&
               std::string_view("\"'=<>`").find(m[j]) == std::string_view::npos) {
          ++j;
        }
        // An unquoted value stops at a blank or any of " ' = < > `, and may not be empty, so "a=>"
        // rejects the tag.
        if (j == start) return std::nullopt;
        a.valueOffset = start;
        a.valueLength = j - start;
        i = j;
      }
      a.hasValue = true;
    }
    tag.attributes.push_back(std::move(a));
  }
}

// The end of other raw HTML at m[at] (a closing tag, comment, processing
// instruction, declaration or CDATA section), or npos.
std::size_t OtherHtmlEnd(std::string_view m, std::size_t at) {
  constexpr std::size_t kNo = std::string_view::npos;
  std::string_view rest = m.substr(at);
  const auto through = [&](std::string_view closer) {
    const std::size_t found = m.find(closer, at + 2);
    return found == kNo ? kNo : found + closer.size();
  };
  // A closing tag is "</", a name, optional blanks, then ">"; any attribute makes it fail.
  if (rest.size() >= 3 && rest[1] == '/' && IsAsciiLetter(rest[2])) {
    std::size_t i = at + 3;
    while (i < m.size() && (IsAsciiLetter(m[i]) || IsDigit(m[i]) || m[i] == '-')) ++i;
    while (i < m.size() && IsWhite(m[i])) ++i;
    return i < m.size() && m[i] == '>' ? i + 1 : kNo;
  }
  if (rest.substr(0, 4) == "<!--") {
    // A comment may not begin "<!-->" or "<!--->"; otherwise it ends at the first "--", which must
    // be followed by ">", so "<!-- a -- b -->" is no comment.
    if (rest.substr(4, 1) == ">" || rest.substr(4, 2) == "->") return kNo;
    const std::size_t found = m.find("--", at + 4);
    return found != kNo && found + 2 < m.size() && m[found + 2] == '>' ? found + 3 : kNo;
  }
  if (rest.substr(0, 2) == "<?") return through("?>");
  if (rest.substr(0, 9) == "<![CDATA[") return through("]]>");
  // A declaration such as "<!DOCTYPE html>" needs an upper-case letter after "<!" and runs to the
  // next ">".
  if (rest.size() >= 3 && rest[1] == '!' && rest[2] >= 'A' && rest[2] <= 'Z') return through(">");
  return kNo;
}

// Reads the candidates of a srcset value (bytes [from, to) of text) into
// refs, per HTML's parsing of image candidate strings.
void AddSrcset(std::string_view text, std::size_t from, std::size_t to,
               std::vector<PictureReference>& refs) {
  // Example: "a.png 1x, b.png 2x" gives the candidates "a.png" and "b.png", each with its own text
  // offset and decoded address; the descriptors are read past and dropped.
  std::size_t i = from;
  while (i < to) {
    while (i < to && (IsWhite(text[i]) || text[i] == ',')) ++i;
    if (i >= to) return;
    const std::size_t start = i;
    while (i < to && !IsWhite(text[i])) ++i;
    std::size_t end = i;
    // An address runs to the next blank. Commas trailing it are cut off and end the candidate with
    // no descriptors, so "a.png,b.png" stays one address while "a.png, b.png" gives two.
    const bool trailingComma = text[end - 1] == ',';
    while (end > start && text[end - 1] == ',') --end;
    if (end > start) {
      PictureReference r;
      r.form = PictureReference::Form::kHtml;
      r.offset = start;
      r.length = end - start;
      r.destination = DecodeCharacterReferences(text.substr(start, end - start));
      refs.push_back(std::move(r));
    }
    if (trailingComma) continue;
    // The descriptors, up to a comma outside parentheses.
    int depth = 0;
    // Parentheses are tracked so that a comma inside a descriptor's parentheses does not end the
    // candidate.
    while (i < to && !(text[i] == ',' && depth == 0)) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && depth > 0) --depth;
      ++i;
    }
  }
}

// The picture references of one tag: img src and srcset, source srcset.
// Offsets in tag are into m, which has text's offsets.
void AddTagPictures(std::string_view text, const Tag& tag, std::vector<PictureReference>& refs) {
  // Only img and source tags give pictures, and src counts on img alone; a srcset value may give
  // several, a valueless attribute none.
  if (tag.name != "img" && tag.name != "source") return;
  for (const Attribute& a : tag.attributes) {
    if (!a.hasValue) continue;
    if (a.name == "srcset") {
      AddSrcset(text, a.valueOffset, a.valueOffset + a.valueLength, refs);
    } else if (a.name == "src" && tag.name == "img") {
      const std::string_view value = text.substr(a.valueOffset, a.valueLength);
      // Blanks around an address are no part of it.
      std::size_t lead = 0;
      while (lead < value.size() && IsWhite(value[lead])) ++lead;
      std::size_t end = value.size();
      while (end > lead && IsWhite(value[end - 1])) --end;
      if (end == lead) continue;
      PictureReference r;
      r.form = PictureReference::Form::kHtml;
      // The offset and length cover the address as written after the trim; destination holds it
      // with character references decoded.
      r.offset = a.valueOffset + lead;
      r.length = end - lead;
      r.destination = DecodeCharacterReferences(value.substr(lead, end - lead));
      refs.push_back(std::move(r));
    }
  }
}

// The pictures of the HTML in bytes [from, to) of text (m is its masked
// copy): tags outside comments, and not inside script, style or textarea.
void AddHtmlPictures(std::string_view text, std::string_view m, std::size_t from, std::size_t to,
                     std::vector<PictureReference>& refs) {
  std::size_t i = from;
  // part ends at to, so no search runs past the block, while its offsets stay those of text and m
  // because it starts at 0.
  const std::string_view part = m.substr(0, to);
  while (i < to) {
    const std::size_t lt = part.find('<', i);
    if (lt == std::string_view::npos) return;
    if (part.substr(lt, 4) == "<!--") {
      const std::size_t close = part.find("-->", lt + 4);
      // A comment with no "-->" hides the rest of the range.
      if (close == std::string_view::npos) return;
      i = close + 3;
      continue;
    }
    const std::optional<Tag> tag = OpenTagAt(part, lt);
    if (!tag) {
      // Any "<" that does not open a tag, closing tags included, is stepped over by one byte.
      i = lt + 1;
      continue;
    }
    AddTagPictures(text, *tag, refs);
    i = tag->end;
    if (tag->name == "script" || tag->name == "style" || tag->name == "textarea") {
      // Their text is no markup.
      std::size_t close = tag->end;
      // Looks for "</" followed by the same name, case ignored; tags in between are not read, and
      // without such a closer the rest of the range is skipped.
      while ((close = part.find("</", close)) != std::string_view::npos &&
             !StartsNoCase(part, close + 2, tag->name)) {
        close += 2;
      }
      if (close == std::string_view::npos) return;
      i = close;
    }
  }
}

// ------------------------------------------------------------ block parsing

// An inline block (a paragraph or heading): the byte ranges of its lines
// after their container marks, line ends included.
using Segments = std::vector<ByteRange>;

struct Blocks {
  // Fenced code lines are recorded whole, container marks included; indented code from just after
  // its four columns of indent. The other lists hold one Segments per block.
  std::vector<ByteRange> code;
  std::vector<Segments> paragraphs;
  std::vector<Segments> headings;
  std::vector<Segments> html;
};

struct Container {
  // A block quote goes on where a line has ">" within three columns; a list item goes on where a
  // line is blank or indented to contentColumn.
  bool quote = false;
  int contentColumn = 0;  // list items: the column their content starts at
};

// A position in a line with its column (tabs to the next multiple of 4).
struct Cursor {
  // m is the masked text; lineEnd is the offset of the line's "\n" or the text's end; column
  // counts from the start of the line.
  std::string_view m;
  std::size_t pos;
  std::size_t lineEnd;
  int column = 0;

  // Past the line, At reads as "\n", so callers need no bounds check.
  char At() const { return pos < lineEnd ? m[pos] : '\n'; }
  bool AtEnd() const { return pos >= lineEnd; }
  // The columns of blank from here.
  int Indent() const {
    int col = column;
    for (std::size_t i = pos; i < lineEnd && IsSpaceOrTab(m[i]); ++i) {
      // A tab moves to the next multiple of 4: from column 2 to 4, from 4 to 8.
      col = m[i] == '\t' ? (col / 4 + 1) * 4 : col + 1;
    }
    return col - column;
  }
  // Steps over blank worth up to n columns (a tab counts whole).
  void Skip(int n) {
    const int target = column + n;
    // A tab that crosses target is taken whole, so column can end beyond it: Skip(1) at column 2
    // over a tab reaches column 4.
    while (pos < lineEnd && IsSpaceOrTab(m[pos]) && column < target) {
      column = m[pos] == '\t' ? (column / 4 + 1) * 4 : column + 1;
      ++pos;
    }
  }
  void SkipBlank() { Skip(1 << 20); }
  // A "\r" counts as blank, so a line holding only blanks before "\r\n" is blank.
  bool RestBlank() const {
    for (std::size_t i = pos; i < lineEnd; ++i) {
      if (!IsSpaceOrTab(m[i]) && m[i] != '\r') return false;
    }
    return true;
  }
};

// The cursor is taken by value, so its blank skipping leaves the caller's alone. Three or more of
// one mark with only blanks between them qualify: "- - -" and "***" do, "--a" does not.
bool IsThematicBreak(Cursor c) {
  c.SkipBlank();
  const char mark = c.At();
  if (mark != '*' && mark != '-' && mark != '_') return false;
  int count = 0;
  for (std::size_t i = c.pos; i < c.lineEnd; ++i) {
    if (c.m[i] == mark) {
      ++count;
    } else if (!IsSpaceOrTab(c.m[i]) && c.m[i] != '\r') {
      return false;
    }
  }
  return count >= 3;
}

// A list marker at c (after its indent): its width and whether ordered
// (number in start); 0 when none.
std::size_t ListMarker(const Cursor& c, bool& ordered, long& start) {
  // Example: "12. x" gives width 3, ordered true and start 12; "-x" gives 0, since a marker must
  // be followed by a blank, "\r" or the line end.
  const std::string_view m = c.m;
  std::size_t i = c.pos;
  ordered = false;
  if (i < c.lineEnd && (m[i] == '-' || m[i] == '+' || m[i] == '*')) {
    ++i;
  } else {
    std::size_t digits = 0;
    start = 0;
    // At most ten digits are read, so a run of ten is seen and then rejected by digits > 9:
    // "1234567890." is no marker.
    while (i < c.lineEnd && IsDigit(m[i]) && digits < 10) {
      start = start * 10 + (m[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 9 || i >= c.lineEnd || (m[i] != '.' && m[i] != ')')) return 0;
    ++i;
    ordered = true;
  }
  if (i < c.lineEnd && !IsSpaceOrTab(m[i]) && m[i] != '\r') return 0;
  return i - c.pos;
}

// A fence at c (after at most 3 columns of indent): its character and
// length; 0 when none.
std::size_t FenceAt(const Cursor& c, char& mark, bool opening) {
  // Example: "````js" opens a fence of length 4 with mark "`". A closing fence is only the mark
  // run plus blanks, and the caller requires it to be at least as long as the opening.
  const std::string_view m = c.m;
  mark = c.At();
  if (mark != '`' && mark != '~') return 0;
  std::size_t i = c.pos;
  while (i < c.lineEnd && m[i] == mark) ++i;
  const std::size_t length = i - c.pos;
  if (length < 3) return 0;
  // A backtick fence's info string may not contain a backtick, so "```a`b" opens nothing.
  if (opening && mark == '`' && m.substr(i, c.lineEnd - i).find('`') != std::string_view::npos) {
    return 0;
  }
  if (!opening) {
    for (; i < c.lineEnd; ++i) {
      if (!IsSpaceOrTab(m[i]) && m[i] != '\r') return 0;
    }
  }
  return length;
}

// The kind of HTML block that starts at c (1 to 7, as CommonMark numbers
// them), 0 for none.
int HtmlBlockStart(const Cursor& c) {
  // Kinds: 1 script, pre, style or textarea; 2 comment; 3 processing instruction; 4 declaration; 5
  // CDATA; 6 a block-level tag name; 7 any other complete tag alone on its line.
  const std::string_view m = c.m;
  const std::size_t i = c.pos;
  if (c.At() != '<') return 0;
  const std::string_view line = m.substr(i, c.lineEnd - i);
  const auto nameEnds = [&](std::size_t at) {
    return at >= line.size() || IsWhite(line[at]) || line[at] == '>' ||
           (line[at] == '/' && at + 1 < line.size() && line[at + 1] == '>');
  };
  // Kind 1 needs "<" and the name, followed by a blank, ">" or the line end; "</script>" starts no
  // kind 1.
  for (std::string_view name : {"script", "pre", "style", "textarea"}) {
    if (StartsNoCase(line, 1, name) &&
        (line.size() == 1 + name.size() || IsWhite(line[1 + name.size()]) ||
         line[1 + name.size()] == '>')) {
      return 1;
    }
  }
  if (line.substr(0, 4) == "<!--") return 2;
  if (line.substr(0, 2) == "<?") return 3;
  if (line.size() >= 3 && line[1] == '!' && IsAsciiLetter(line[2])) return 4;
  if (line.substr(0, 9) == "<![CDATA[") return 5;
  static const char* const kBlockNames[] = {
      "address", "article",  "aside",   "base",     "basefont", "blockquote", "body",
      "caption", "center",   "col",     "colgroup", "dd",       "details",    "dialog",
      "dir",     "div",      "dl",      "dt",       "fieldset", "figcaption", "figure",
      "footer",  "form",     "frame",   "frameset", "h1",       "h2",         "h3",
      "h4",      "h5",       "h6",      "head",     "header",   "hr",         "html",
      "iframe",  "legend",   "li",      "link",     "main",     "menu",       "menuitem",
      "nav",     "noframes", "ol",      "optgroup", "option",   "p",          "param",
      "section", "source",   "summary", "table",    "tbody",    "td",         "tfoot",
      "th",      "thead",    "title",   "tr",       "track",    "ul"};
  // Kind 6 accepts both "<div" and "</div", the name ended by a blank, ">", "/>" or the line end,
  // so "<divx>" is no kind 6.
  const std::size_t nameAt = line.size() > 1 && line[1] == '/' ? 2 : 1;
  for (const char* name : kBlockNames) {
    const std::string_view n(name);
    if (StartsNoCase(line, nameAt, n) && nameEnds(nameAt + n.size())) return 6;
  }
  // A complete open or closing tag alone on its line.
  std::size_t end = std::string_view::npos;
  // Kind 7: a tag such as "<span class="a">" or "</span>" with only blanks after it; line holds
  // one line, so the tag must close on it.
  if (const std::optional<Tag> tag = OpenTagAt(line, 0)) {
    end = tag->end;
  } else if (nameAt == 2) {
    end = OtherHtmlEnd(line, 0);
  }
  if (end == std::string_view::npos) return 0;
  for (; end < line.size(); ++end) {
    if (!IsSpaceOrTab(line[end]) && line[end] != '\r') return 0;
  }
  return 7;
}

// Whether the line holding [from, to) ends an HTML block of kind 1 to 5.
bool HtmlBlockEnds(std::string_view m, std::size_t from, std::size_t to, int kind) {
  // Kinds 6 and 7 end before a blank line, which the caller checks, so they give false here. Kind
  // 1 ends at any of the four closers, case ignored, whichever tag opened it.
  const std::string_view line = m.substr(from, to - from);
  switch (kind) {
    case 1: {
      for (std::string_view closer : {"</script>", "</pre>", "</style>", "</textarea>"}) {
        for (std::size_t i = 0; i + closer.size() <= line.size(); ++i) {
          if (StartsNoCase(line, i, closer)) return true;
        }
      }
      return false;
    }
    case 2:
      return line.find("-->") != std::string_view::npos;
    case 3:
      return line.find("?>") != std::string_view::npos;
    case 4:
      return line.find('>') != std::string_view::npos;
    case 5:
      return line.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

// One to six "#" followed by a blank, "\r" or the line end: "## a" is a heading, "#tag" and
// "#######" are not.
bool IsAtxHeading(const Cursor& c) {
  std::size_t i = c.pos;
  int hashes = 0;
  while (i < c.lineEnd && c.m[i] == '#') {
    ++i;
    ++hashes;
  }
  return hashes >= 1 && hashes <= 6 && (i >= c.lineEnd || IsSpaceOrTab(c.m[i]) || c.m[i] == '\r');
}

// A run of "=" or "-" with only blanks after it; a single "=" is enough. The caller asks only
// inside a paragraph and before testing for a thematic break, so there "---" ends the paragraph as
// an underline.
bool IsSetextUnderline(const Cursor& c) {
  const char mark = c.At();
  if (mark != '=' && mark != '-') return false;
  std::size_t i = c.pos;
  while (i < c.lineEnd && c.m[i] == mark) ++i;
  for (; i < c.lineEnd; ++i) {
    if (!IsSpaceOrTab(c.m[i]) && c.m[i] != '\r') return false;
  }
  return true;
}

// Reads the lines one by one in two steps. First come the open containers (block quotes, list
// items) the line continues and any new ones it opens; then the leaf block the rest of the line
// belongs to. leaf, with fenceMark, fenceLength and htmlKind, carries the open leaf block from
// line to line. Every range is an offset into m, which shares its offsets with the text.
Blocks ParseBlocks(std::string_view m) {
  Blocks out;
  std::vector<Container> open;
  enum class Leaf { kNone, kParagraph, kFenced, kIndented, kHtml };
  Leaf leaf = Leaf::kNone;
  char fenceMark = 0;
  std::size_t fenceLength = 0;
  int htmlKind = 0;
  std::size_t lineStart = 0;
  while (lineStart < m.size()) {
    std::size_t lineEnd = m.find('\n', lineStart);
    const std::size_t next = lineEnd == std::string_view::npos ? m.size() : lineEnd + 1;
    if (lineEnd == std::string_view::npos) lineEnd = m.size();
    Cursor c{m, lineStart, lineEnd};

    // The containers this line continues.
    std::size_t matched = 0;
    // matched counts the containers, outermost first, that this line continues; the first one that
    // does not stops the count.
    for (; matched < open.size(); ++matched) {
      const Container& k = open[matched];
      if (k.quote) {
        if (c.Indent() >= 4) break;
        Cursor q = c;
        q.SkipBlank();
        if (q.At() != '>') break;
        c = q;
        ++c.pos;
        ++c.column;
        // One blank after ">" belongs to the marker; Skip(1) may take a whole tab.
        if (IsSpaceOrTab(c.At())) c.Skip(1);
      } else if (c.RestBlank()) {
        c.SkipBlank();
      } else if (c.Indent() >= k.contentColumn - c.column) {
        c.Skip(k.contentColumn - c.column);
      } else {
        break;
      }
    }
    const bool allMatched = matched == open.size();
    const auto segment = [&] { return ByteRange{c.pos, next}; };

    // Inside fenced code, every line whose containers all continue is code, the closing fence
    // included. The fence closes on the same mark, at least as long, indented under four columns.
    if (allMatched && leaf == Leaf::kFenced) {
      Cursor f = c;
      char mark = 0;
      if (f.Indent() < 4) {
        f.SkipBlank();
        if (FenceAt(f, mark, false) >= fenceLength && mark == fenceMark) leaf = Leaf::kNone;
      }
      out.code.push_back({lineStart, next});
      lineStart = next;
      continue;
    }
    if (allMatched && leaf == Leaf::kHtml) {
      // Kinds 6 and 7 end at a blank line, which stays out of the block and is then read as blank;
      // kinds 1 to 5 take every line up to and including the one that meets their end condition.
      if ((htmlKind == 6 || htmlKind == 7) && c.RestBlank()) {
        leaf = Leaf::kNone;
      } else {
        out.html.back().push_back(segment());
        if (HtmlBlockEnds(m, c.pos, lineEnd, htmlKind)) leaf = Leaf::kNone;
        lineStart = next;
        continue;
      }
    }

    // New containers.
    std::vector<Container> added;
    // Taken before any new container opens: whether a list item may interrupt depends on the
    // paragraph open before this line.
    const bool inParagraph = leaf == Leaf::kParagraph;
    while (true) {
      if (c.Indent() >= 4) break;
      Cursor q = c;
      q.SkipBlank();
      // A ">" within three columns opens a block quote, and more may follow on the same line: "> >
      // a" opens two.
      if (q.At() == '>') {
        c = q;
        ++c.pos;
        ++c.column;
        if (IsSpaceOrTab(c.At())) c.Skip(1);
        added.push_back({true, 0});
        continue;
      }
      // A thematic break such as "- - -" is tested before list markers, so it is never taken for
      // an item.
      if (IsThematicBreak(q)) break;
      bool ordered = false;
      long number = 0;
      const std::size_t width = ListMarker(q, ordered, number);
      if (width == 0) break;
      Cursor after = q;
      after.pos += width;
      after.column += static_cast<int>(width);
      const bool emptyItem = after.RestBlank();
      // When no other container opened first and all open ones continue, an empty item or an
      // ordered one not starting at 1 cannot interrupt a paragraph: after "costs rose in", the
      // line "2020. Then" stays paragraph text.
      if (inParagraph && added.empty() && allMatched && (emptyItem || (ordered && number != 1))) {
        break;
      }
      const int spaces = after.Indent();
      // The content column is the marker end plus its following blanks, or plus 1 when the item is
      // empty or more than four blanks follow: "-   a" gives 4, while "-      a" gives 2 and its
      // content starts as indented code.
      int content = after.column + (emptyItem || spaces > 4 || spaces == 0 ? 1 : spaces);
      if (emptyItem) {
        after.SkipBlank();
      } else {
        after.Skip(spaces > 4 ? 1 : spaces);
      }
      c = after;
      added.push_back({false, content});
      // An empty item takes nothing more from its line.
      if (emptyItem) break;
    }

    // A lazy continuation line of a paragraph.
    if (!allMatched && added.empty() && leaf == Leaf::kParagraph && !c.RestBlank()) {
      Cursor q = c;
      q.SkipBlank();
      char mark = 0;
      const bool startsBlock =
          c.Indent() < 4 && (IsThematicBreak(c) || IsAtxHeading(q) || FenceAt(q, mark, true) != 0 ||
                             (HtmlBlockStart(q) != 0 && HtmlBlockStart(q) != 7));
      if (!startsBlock) {
        out.paragraphs.back().push_back(segment());
        lineStart = next;
        continue;
      }
    }
    // When a container closes or a new one opens, the open leaf block ends with it; the new
    // containers go after those still matched.
    if (!allMatched || !added.empty()) {
      open.resize(matched);
      if (leaf != Leaf::kNone) leaf = Leaf::kNone;
      open.insert(open.end(), added.begin(), added.end());
    }

    // The leaf block of the rest of the line.
    const int indent = c.Indent();
    // A blank line ends a paragraph but not indented code, which may go on after it; the blank
    // line itself is recorded nowhere.
    if (c.RestBlank()) {
      if (leaf == Leaf::kParagraph) leaf = Leaf::kNone;
      lineStart = next;
      continue;
    }
    // Four columns of indent give indented code, except inside a paragraph, where such a line
    // continues the paragraph.
    if (indent >= 4 && leaf != Leaf::kParagraph) {
      c.Skip(4);
      out.code.push_back({c.pos, next});
      leaf = Leaf::kIndented;
      lineStart = next;
      continue;
    }
    if (leaf == Leaf::kIndented) leaf = Leaf::kNone;
    if (indent < 4) {
      Cursor q = c;
      q.SkipBlank();
      char mark = 0;
      if (const std::size_t length = FenceAt(q, mark, true)) {
        leaf = Leaf::kFenced;
        fenceMark = mark;
        fenceLength = length;
        // The opening fence line is recorded as code too, from the line start, container marks
        // included.
        out.code.push_back({lineStart, next});
        lineStart = next;
        continue;
      }
      if (IsAtxHeading(q)) {
        leaf = Leaf::kNone;
        // A heading is one segment starting at its first "#"; the marks stay in it.
        out.headings.push_back({ByteRange{q.pos, next}});
        lineStart = next;
        continue;
      }
      // Kind 7 HTML cannot interrupt a paragraph, so such a line falls through and becomes
      // paragraph text.
      if (const int kind = HtmlBlockStart(q);
          kind != 0 && !(kind == 7 && leaf == Leaf::kParagraph)) {
        leaf = Leaf::kHtml;
        htmlKind = kind;
        out.html.push_back({ByteRange{q.pos, next}});
        if (HtmlBlockEnds(m, q.pos, lineEnd, kind)) leaf = Leaf::kNone;
        lineStart = next;
        continue;
      }
      // A setext underline ends the paragraph and is recorded nowhere; the lines above it stay in
      // paragraphs.
      if (leaf == Leaf::kParagraph && IsSetextUnderline(q)) {
        leaf = Leaf::kNone;
        lineStart = next;
        continue;
      }
      if (IsThematicBreak(q)) {
        leaf = Leaf::kNone;
        lineStart = next;
        continue;
      }
      c = q;
    } else {
      // Reached only inside a paragraph with four or more columns of indent: a continuation line,
      // its blanks dropped.
      c.SkipBlank();
    }
    // Any other line starts a paragraph unless one is open; its segment starts at its first
    // non-blank byte.
    if (leaf != Leaf::kParagraph) {
      out.paragraphs.emplace_back();
      leaf = Leaf::kParagraph;
    }
    out.paragraphs.back().push_back(segment());
    lineStart = next;
  }
  return out;
}

// ----------------------------------------------------------- inline parsing

// The bytes of an inline block, joined, with the text's offset of each.
struct Joined {
  // m and text are the block's segments joined in order; starts holds one pair per segment, so
  // Original can map a joined offset back to the text.
  std::string m;                                            // masked
  std::string text;                                         // as written
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (joined offset, text offset)

  Joined(std::string_view fullText, std::string_view fullMasked, const Segments& segments) {
    for (const ByteRange& s : segments) {
      starts.emplace_back(m.size(), s.begin);
      m.append(fullMasked.substr(s.begin, s.end - s.begin));
      text.append(fullText.substr(s.begin, s.end - s.begin));
    }
  }
  std::size_t Original(std::size_t at) const {
    // upper_bound with the largest second value finds the first segment starting after at, and the
    // one before it holds at. Example: starts (0, 10) and (5, 40) map joined 7 to 40 + 2 = 42.
    auto it = std::upper_bound(starts.begin(), starts.end(), std::make_pair(at, ~std::size_t{0}));
    --it;
    return it->second + (at - it->first);
  }
};

// Backslash escapes and character references of a destination or label
// decoded.
std::string Unescape(std::string_view text, std::string_view m) {
  // Escapes are found in m, so the second byte of a character is never taken for a backslash or
  // punctuation; the bytes copied come from text.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (m[i] == '\\' && i + 1 < text.size() && IsAsciiPunctuation(m[i + 1])) {
      out += text[++i];
      // "\&" is a literal "&", never the start of a reference.
      if (text[i] == '&') out += "\x01";
      continue;
    }
    out += text[i];
  }
  std::string decoded = DecodeCharacterReferences(out);
  std::erase(decoded, '\x01');
  return decoded;
}

// A label normalised for matching: blanks collapsed, ASCII case folded.
std::string NormalLabel(std::string_view text) {
  // Leading and trailing blanks vanish, and any run of blanks inside becomes one space: "  Foo \n
  // Bar " gives "foo bar".
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (IsWhite(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += Lower(c);
  }
  return out;
}

struct Definition {
  // used is set once the definition is reported, so two images using one label give one reference.
  std::size_t offset = 0;  // text offsets of the destination as written
  std::size_t length = 0;
  std::string destination;
  bool used = false;
};

struct Destination {
  std::size_t begin = 0;  // joined offsets, without "<" ">"
  std::size_t end = 0;
  std::size_t after = 0;  // just after it (and its ">")
};

// A link destination at j: "<...>" on one line, or bytes without blanks or
// control characters whose parentheses balance.
std::optional<Destination> DestinationAt(std::string_view m, std::size_t j) {
  // In the angle form, escapes are skipped and "<" or a line end fails it. The bare form stops at
  // a space, a control byte or a ")" that closes nothing: "a(b)c) x" gives "a(b)c". Masked bytes
  // read 0x80, so characters beyond ASCII belong to a bare destination.
  if (j < m.size() && m[j] == '<') {
    for (std::size_t i = j + 1; i < m.size(); ++i) {
      if (m[i] == '\\' && i + 1 < m.size() && IsAsciiPunctuation(m[i + 1])) {
        ++i;
      } else if (m[i] == '>') {
        return Destination{j + 1, i, i + 1};
      } else if (m[i] == '<' || IsLineEnd(m[i])) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  int depth = 0;
  std::size_t i = j;
  for (; i < m.size(); ++i) {
    const auto c = static_cast<unsigned char>(m[i]);
    if (c <= 0x20 || c == 0x7F) break;
    if (m[i] == '\\' && i + 1 < m.size() && IsAsciiPunctuation(m[i + 1])) {
      ++i;
    } else if (m[i] == '(') {
      // More than 32 parentheses open at once fail the destination, and so does any left unclosed.
      if (++depth > 32) return std::nullopt;
    } else if (m[i] == ')') {
      if (depth == 0) break;
      --depth;
    }
  }
  if (depth != 0) return std::nullopt;
  return Destination{j, i, i};
}

// Blanks from j with at most one line end; npos when a blank line comes.
std::size_t SkipBlanksOneLine(std::string_view m, std::size_t j) {
  // Example: " \n x" gives the offset of x; " \n \n x" gives npos.
  bool lineEnd = false;
  while (j < m.size() && IsWhite(m[j])) {
    if (m[j] == '\n') {
      if (lineEnd) return std::string_view::npos;
      lineEnd = true;
    }
    ++j;
  }
  return j;
}

// A link title at j ("...", '...' or (...)): just after it, or npos.
std::size_t TitleEnd(std::string_view m, std::size_t j) {
  // A "(" title may not hold an unescaped "("; a title may span lines but not a blank one, so
  // "\"a\n\nb\"" fails.
  if (j >= m.size()) return std::string_view::npos;
  const char open = m[j];
  const char close = open == '(' ? ')' : open;
  if (open != '"' && open != '\'' && open != '(') return std::string_view::npos;
  for (std::size_t i = j + 1; i < m.size(); ++i) {
    if (m[i] == '\\' && i + 1 < m.size() && IsAsciiPunctuation(m[i + 1])) {
      ++i;
    } else if (m[i] == close) {
      return i + 1;
    } else if (open == '(' && m[i] == '(') {
      return std::string_view::npos;
    } else if (m[i] == '\n') {
      // A blank line ends any title.
      std::size_t k = i + 1;
      while (k < m.size() && IsSpaceOrTab(m[k])) ++k;
      if (k < m.size() && IsLineEnd(m[k])) return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A link label "[...]" at j: just after it, or npos; the label's inside in
// inside.
std::size_t LabelEnd(std::string_view m, std::size_t j, ByteRange& inside) {
  // A label fails when it runs over 1000 bytes, holds an unescaped "[", or is blank inside.
  if (j >= m.size() || m[j] != '[') return std::string_view::npos;
  for (std::size_t i = j + 1; i < m.size() && i - j <= 1000; ++i) {
    if (m[i] == '\\' && i + 1 < m.size() && IsAsciiPunctuation(m[i + 1])) {
      ++i;
    } else if (m[i] == '[') {
      return std::string_view::npos;
    } else if (m[i] == ']') {
      inside = {j + 1, i};
      bool blank = true;
      for (std::size_t k = j + 1; k < i; ++k) blank = blank && IsWhite(m[k]);
      return blank ? std::string_view::npos : i + 1;
    }
  }
  return std::string_view::npos;
}

// Reads the reference definitions at the start of a paragraph into
// definitions (the first of a label wins); returns where its inline text
// starts.
std::size_t ReadDefinitions(const Joined& p, std::map<std::string, Definition>& definitions) {
  // A definition is "[label]:", a destination on the same or the next line, an optional title,
  // then the line end. The first line that is not one ends the run, and the rest of the paragraph
  // is inline text.
  const std::string_view m = p.m;
  std::size_t at = 0;
  while (at < m.size()) {
    std::size_t j = at;
    while (j < m.size() && IsSpaceOrTab(m[j])) ++j;
    ByteRange label;
    j = LabelEnd(m, j, label);
    if (j == std::string_view::npos || j >= m.size() || m[j] != ':') return at;
    j = SkipBlanksOneLine(m, j + 1);
    if (j == std::string_view::npos) return at;
    const std::optional<Destination> d = DestinationAt(m, j);
    // An empty bare destination fails, while "<>" gives an empty one.
    if (!d || (d->begin == d->end && m[j] != '<')) return at;
    // A title, then nothing else on its line; or no title and the line
    // ends after the destination.
    const auto lineEndFrom = [&](std::size_t k) -> std::size_t {
      while (k < m.size() && IsSpaceOrTab(m[k])) ++k;
      if (k < m.size() && m[k] == '\r') ++k;
      if (k >= m.size()) return m.size();
      return m[k] == '\n' ? k + 1 : std::string_view::npos;
    };
    std::size_t end = std::string_view::npos;
    // A title needs blanks before it and only blanks after it on its line. When it fails, the
    // definition ends right after the destination if its line ends there: with "[a]: /x" then
    // "\"t\" more", the destination is /x and "\"t\" more" starts the inline text.
    const std::size_t beforeTitle = SkipBlanksOneLine(m, d->after);
    if (beforeTitle != std::string_view::npos && beforeTitle > d->after) {
      const std::size_t title = TitleEnd(m, beforeTitle);
      if (title != std::string_view::npos) end = lineEndFrom(title);
    }
    if (end == std::string_view::npos) end = lineEndFrom(d->after);
    if (end == std::string_view::npos) return at;
    const std::string key =
        NormalLabel(Unescape(std::string_view(p.text).substr(label.begin, label.end - label.begin),
                             m.substr(label.begin, label.end - label.begin)));
    // A label already defined, here or in an earlier paragraph, keeps its first definition; this
    // one is still consumed.
    if (!key.empty() && !definitions.count(key)) {
      Definition def;
      def.offset = p.Original(d->begin);
      def.length = d->end - d->begin;
      def.destination = Unescape(std::string_view(p.text).substr(d->begin, d->end - d->begin),
                                 m.substr(d->begin, d->end - d->begin));
      definitions.emplace(key, std::move(def));
    }
    at = end;
  }
  return at;
}

// What the inline parse of one block found.
struct InlineFindings {
  std::vector<ByteRange> code;  // text offsets
  std::vector<PictureReference> pictures;
};

// The end of an autolink at m[at] ("<scheme:...>" or "<address@host>"), or
// npos.
std::size_t AutolinkEnd(std::string_view m, std::size_t at) {
  std::size_t i = at + 1;
  const std::size_t schemeStart = i;
  while (i < m.size() &&
         (IsAsciiLetter(m[i]) || IsDigit(m[i]) || m[i] == '+' || m[i] == '.' || m[i] == '-')) {
    ++i;
  }
  if (i - schemeStart >= 2 && i - schemeStart <= 32 && IsAsciiLetter(m[schemeStart]) &&
      i < m.size() && m[i] == ':') {
    for (++i; i < m.size(); ++i) {
      const auto c = static_cast<unsigned char>(m[i]);
      if (m[i] == '>') return i + 1;
      if (c <= 0x20 || m[i] == '<') return std::string_view::npos;
    }
    return std::string_view::npos;
  }
  // An e-mail autolink.
  i = at + 1;
  bool at_ = false;
  for (; i < m.size(); ++i) {
    const char c = m[i];
    // An e-mail autolink needs exactly one "@", neither first nor last; the listed punctuation is
    // allowed before it only.
    if (c == '>') return at_ && m[i - 1] != '@' ? i + 1 : std::string_view::npos;
    if (c == '@') {
      if (at_ || i == at + 1) return std::string_view::npos;
      at_ = true;
    } else if (!(IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '.' ||
                 (!at_ &&
                  std::string_view("!#$%&'*+/=?^_`{|}~").find(c) != std::string_view::npos))) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// A "![[name|size]]" embed at p.m[at] on one line: just after it, or npos.
std::size_t EmbedEnd(const Joined& p, std::size_t at, PictureReference& embed) {
  // Example: "![[cat.png|200x100]]" gives destination "cat.png" and size "200x100";
  // "![[cat.png#top|a cat]]" gives "cat.png" with alt "a cat". The name stops at the first "|" or
  // "]" and loses any "#" part and trailing blanks. A "[" or line end before "]]" fails it.
  const std::string_view m = p.m;
  std::size_t i = at + 3;
  std::size_t bar = std::string_view::npos;
  for (; i + 1 < m.size(); ++i) {
    if (IsLineEnd(m[i]) || m[i] == '[') return std::string_view::npos;
    if (m[i] == '|' && bar == std::string_view::npos) bar = i;
    if (m[i] == ']') break;
  }
  if (i + 1 >= m.size() || m[i + 1] != ']' || i == at + 3) return std::string_view::npos;
  const std::string_view text = p.text;
  std::string name(text.substr(at + 3, std::min(bar, i) - at - 3));
  if (const std::size_t hash = name.find('#'); hash != std::string::npos) name.resize(hash);
  while (!name.empty() && IsWhite(name.back())) name.pop_back();
  if (name.empty()) return std::string_view::npos;
  embed.form = PictureReference::Form::kEmbed;
  embed.offset = p.Original(at);
  embed.length = i + 2 - at;
  embed.destination = name;
  if (bar != std::string_view::npos) {
    const std::string after(text.substr(bar + 1, i - bar - 1));
    // After the bar, digits with at most one "x" between them are a size ("300", "300x200");
    // anything else, "x300" included, is alt text.
    const bool isSize =
        !after.empty() &&
        std::all_of(after.begin(), after.end(), [](char c) { return IsDigit(c) || c == 'x'; }) &&
        IsDigit(after.front()) && IsDigit(after.back()) &&
        std::count(after.begin(), after.end(), 'x') <= 1;
    (isSize ? embed.size : embed.alt) = after;
  }
  return i + 2;
}

InlineFindings ParseInlines(const Joined& p, std::size_t from,
                            std::map<std::string, Definition>& definitions,
                            std::vector<Definition*>& usedDefinitions) {
  // Walks the masked joined bytes once, from the end of the definitions. Escapes, code spans,
  // autolinks and raw HTML are stepped over whole, so brackets inside them count for nothing. "["
  // and "![" are pushed on openers, and each "]" closes the last one when an inline destination or
  // a defined label follows. Inline image destinations go to pictures, reference images to
  // usedDefinitions, and raw tags add their own pictures.
  InlineFindings out;
  const std::string_view m = p.m;
  const std::string_view text = p.text;
  struct Opener {
    std::size_t at;  // the "["
    bool image;
    bool active = true;
    std::size_t picturesBefore;  // pictures found before it
  };
  std::vector<Opener> openers;
  std::set<std::size_t> unclosedRuns;
  std::size_t i = from;
  while (i < m.size()) {
    const char c = m[i];
    if (c == '\\') {
      // A backslash before punctuation escapes it, so "\[" opens nothing.
      i += i + 1 < m.size() && IsAsciiPunctuation(m[i + 1]) ? 2 : 1;
      continue;
    }
    if (c == '`') {
      std::size_t run = i;
      while (run < m.size() && m[run] == '`') ++run;
      const std::size_t length = run - i;
      std::size_t j = run;
      bool closed = false;
      // A run length that found no closer never finds one further on: each
      // is looked for once, so a paragraph of stray backticks stays linear.
      if (unclosedRuns.count(length)) j = std::string_view::npos;
      while (j != std::string_view::npos && (j = m.find('`', j)) != std::string_view::npos) {
        std::size_t k = j;
        while (k < m.size() && m[k] == '`') ++k;
        // A closer is a run of exactly the opening length: "``a`b``" closes at the second pair,
        // not at the single backtick.
        if (k - j == length) {
          closed = true;
          j = k;
          break;
        }
        j = k;
      }
      if (!closed) unclosedRuns.insert(length);
      if (closed) {
        // Joined offsets map to the text line by line.
        std::size_t s = i;
        while (s < j) {
          const std::size_t lineEnd = std::min(
              j, m.find('\n', s) == std::string_view::npos ? m.size() : m.find('\n', s) + 1);
          // Each range covers the span's bytes on one line, backticks included; mapping the last
          // byte and adding one keeps the end inside that line's segment.
          out.code.push_back({p.Original(s), p.Original(lineEnd - 1) + 1});
          s = lineEnd;
        }
        i = j;
      } else {
        // An unmatched run is literal text, stepped over whole.
        i = run;
      }
      continue;
    }
    if (c == '<') {
      if (const std::size_t end = AutolinkEnd(m, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
      if (const std::optional<Tag> tag = OpenTagAt(m, i)) {
        // The tag's own text, so that its attributes keep the text's
        // offsets: a tag may run over lines.
        std::vector<PictureReference> found;
        AddTagPictures(text, *tag, found);
        for (PictureReference& r : found) {
          r.offset = p.Original(r.offset);
          out.pictures.push_back(std::move(r));
        }
        i = tag->end;
        continue;
      }
      if (const std::size_t end = OtherHtmlEnd(m, i); end != std::string_view::npos) {
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '!' && i + 2 < m.size() && m[i + 1] == '[' && m[i + 2] == '[') {
      PictureReference embed;
      if (const std::size_t end = EmbedEnd(p, i, embed); end != std::string_view::npos) {
        out.pictures.push_back(std::move(embed));
        i = end;
        continue;
      }
    }
    if (c == '!' && i + 1 < m.size() && m[i + 1] == '[') {
      // opener.at is the "[" of "![", so the link text starts one byte after it for both kinds.
      openers.push_back({i + 1, true, true, out.pictures.size()});
      i += 2;
      continue;
    }
    if (c == '[') {
      openers.push_back({i, false, true, out.pictures.size()});
      ++i;
      continue;
    }
    if (c != ']' || openers.empty()) {
      ++i;
      continue;
    }
    const Opener opener = openers.back();
    openers.pop_back();
    // An inactive opener, a link inside a link, gives nothing, and its "]" is text.
    if (!opener.active) {
      ++i;
      continue;
    }
    // What follows the "]": an inline destination, or a reference.
    std::optional<PictureReference> target;
    Definition* definition = nullptr;
    std::size_t end = std::string_view::npos;
    if (i + 1 < m.size() && m[i + 1] == '(') {
      std::size_t j = SkipBlanksOneLine(m, i + 2);
      std::optional<Destination> d;
      if (j != std::string_view::npos) d = DestinationAt(m, j);
      if (d) {
        std::size_t k = SkipBlanksOneLine(m, d->after);
        // A title needs a blank before it; without one, anything but ")" after the destination
        // fails the inline form.
        if (k != std::string_view::npos && k > d->after && k < m.size() && m[k] != ')') {
          const std::size_t title = TitleEnd(m, k);
          k = title == std::string_view::npos ? title : SkipBlanksOneLine(m, title);
        }
        if (k != std::string_view::npos && k < m.size() && m[k] == ')') {
          end = k + 1;
          PictureReference r;
          r.form = PictureReference::Form::kImage;
          r.offset = p.Original(d->begin);
          r.length = d->end - d->begin;
          r.destination = Unescape(text.substr(d->begin, d->end - d->begin),
                                   m.substr(d->begin, d->end - d->begin));
          target = std::move(r);
        }
      }
    }
    if (end == std::string_view::npos) {
      ByteRange label;
      // The reference forms are the full "[text][label]", the collapsed "[text][]" and the
      // shortcut "[text]"; the last two are looked up by the link text.
      std::size_t after = LabelEnd(m, i + 1, label);
      std::string key;
      if (after != std::string_view::npos) {
        key = NormalLabel(Unescape(text.substr(label.begin, label.end - label.begin),
                                   m.substr(label.begin, label.end - label.begin)));
      } else if (m.substr(i + 1, 2) == "[]") {
        after = i + 3;
      } else {
        after = i + 1;
      }
      if (key.empty()) {
        // Collapsed or shortcut: the link text is the label.
        key = NormalLabel(Unescape(text.substr(opener.at + 1, i - opener.at - 1),
                                   m.substr(opener.at + 1, i - opener.at - 1)));
      }
      auto found = definitions.find(key);
      // A link text over 999 bytes cannot be a label.
      if (found != definitions.end() && i - opener.at - 1 <= 999) {
        definition = &found->second;
        end = after;
      }
    }
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    if (opener.image) {
      // An image inside a description is only its text.
      out.pictures.resize(opener.picturesBefore);
      if (target) {
        out.pictures.push_back(std::move(*target));
      } else if (!definition->used) {
        definition->used = true;
        usedDefinitions.push_back(definition);
      }
    } else {
      // A link closes every earlier link opener, so no link holds another; image openers stay
      // active.
      for (Opener& o : openers) {
        if (!o.image) o.active = false;
      }
    }
    i = end;
  }
  return out;
}

// Inline code and pictures of every inline block of a Markdown text.
struct MarkdownFindings {
  std::vector<ByteRange> code;
  std::vector<PictureReference> pictures;
};

MarkdownFindings ReadMarkdown(std::string_view text) {
  const std::string masked = Masked(text);
  const Blocks blocks = ParseBlocks(masked);
  MarkdownFindings out;
  out.code = blocks.code;
  std::map<std::string, Definition> definitions;
  std::vector<Joined> paragraphs;
  std::vector<std::size_t> starts;
  for (const Segments& s : blocks.paragraphs) {
    paragraphs.emplace_back(text, masked, s);
    starts.push_back(ReadDefinitions(paragraphs.back(), definitions));
  }
  std::vector<Definition*> used;
  const auto parse = [&](const Joined& p, std::size_t from) {
    InlineFindings f = ParseInlines(p, from, definitions, used);
    out.code.insert(out.code.end(), f.code.begin(), f.code.end());
    for (PictureReference& r : f.pictures) out.pictures.push_back(std::move(r));
  };
  for (std::size_t k = 0; k < paragraphs.size(); ++k) parse(paragraphs[k], starts[k]);
  // Headings are parsed from offset 0: they hold no reference definitions.
  for (const Segments& s : blocks.headings) parse(Joined(text, masked, s), 0);
  // A tag may run over the lines of an HTML block: each block is read whole.
  for (const Segments& s : blocks.html) {
    // An HTML block is read as one span from its first line's start to its last line's end,
    // container marks between them included.
    if (!s.empty()) AddHtmlPictures(text, masked, s.front().begin, s.back().end, out.pictures);
  }
  // Each used definition gives one reference of form kDefinition at its destination.
  for (const Definition* d : used) {
    PictureReference r;
    r.form = PictureReference::Form::kDefinition;
    r.offset = d->offset;
    r.length = d->length;
    r.destination = d->destination;
    out.pictures.push_back(std::move(r));
  }
  const auto byBegin = [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; };
  std::sort(out.code.begin(), out.code.end(), byBegin);
  // Code ranges and pictures from every source are merged into offset order.
  std::sort(
      out.pictures.begin(), out.pictures.end(),
      [](const PictureReference& a, const PictureReference& b) { return a.offset < b.offset; });
  // References whose destination is empty, such as "![a](<>)", are dropped.
  std::erase_if(out.pictures, [](const PictureReference& r) { return r.destination.empty(); });
  return out;
}

}  // namespace

// Example: "Page.HTM" is HTML; "notes.txt" and "README" are Markdown.
ArticleKind ArticleKindOf(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return ArticleKind::kMarkdown;
  std::string ext;
  for (char c : fileName.substr(dot + 1)) ext += Lower(c);
  return ext == "html" || ext == "htm" ? ArticleKind::kHtml : ArticleKind::kMarkdown;
}

// Runs the whole parse, pictures included, and keeps the code ranges: block code and inline code
// spans, sorted by start.
std::vector<ByteRange> MarkdownCode(std::string_view text) {
  return ReadMarkdown(text).code;
}

// An HTML article is read as tags only; its references come in scan order, neither sorted nor
// filtered for empty destinations.
std::vector<PictureReference> FindPictureReferences(std::string_view text, ArticleKind kind) {
  if (kind == ArticleKind::kMarkdown) return ReadMarkdown(text).pictures;
  std::vector<PictureReference> refs;
  const std::string masked = Masked(text);
  AddHtmlPictures(text, masked, 0, text.size(), refs);
  return refs;
}

// Example: size "200x100" and address "a.png" give <img src="a.png" width="200" height="100">;
// with no size, alt "a [1]" gives ![a \[1\]](a.png). The address goes in as given.
std::string EmbedReplacement(const PictureReference& embed, std::string_view address) {
  if (embed.size.empty()) {
    std::string alt;
    for (char c : embed.alt) {
      if (c == '[' || c == ']' || c == '\\') alt += '\\';
      alt += c;
    }
    return "![" + alt + "](" + std::string(address) + ")";
  }
  const std::size_t x = embed.size.find('x');
  std::string tag =
      "<img src=\"" + std::string(address) + "\" width=\"" + embed.size.substr(0, x) + "\"";
  if (x != std::string::npos) tag += " height=\"" + embed.size.substr(x + 1) + "\"";
  return tag + ">";
}

}  // namespace pelorin
