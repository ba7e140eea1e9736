// Link collection: finding the links of a text, cutting each down to the web
// address it points at, and writing new addresses in place of old ones.
//
// A link is a match of kLinkPattern (letters, "://", then everything up to
// the next white space), searched ignoring case over the whole text. Such a
// match often carries what surrounds the address: the ")" of a Markdown link,
// the closing quote and "/>" of an HTML attribute, the punctuation of the
// sentence, further links glued to it. The cut removes that; see
// CollectLinks for where an address ends.
//
// Texts are GB18030 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

// The link pattern, a JavaScript regular expression. The range A-z is as it
// has always been written (it also admits [ \ ] ^ _ and `); keep it.
inline constexpr std::string_view kLinkPattern = "[a-zA-z]+://[^\\s]*";

// The matches of kLinkPattern in text, in order, exactly as a regular
// expression search with case ignored finds them (the same texts RegexObject
// gives), found in one pass over the text without a script engine.
std::vector<std::string> FindLinks(std::string_view text);

// Which parts of a text hold its links.
enum class LinkScope {
  kWholeText,
  // A Markdown text without its code (MarkdownCode in article/markdown.h):
  // an address in a code span or code block is an example, not a link.
  kOutsideMarkdownCode,
};

// One picture link of a text.
struct FoundLink {
  // Byte offset of the address in the text.
  std::size_t offset = 0;
  // The address as the text spells it (character references and all); the
  // bytes at offset.
  std::string written;
  // The address to download: written with its character references decoded
  // (see DecodeCharacterReferences), as a browser reads an attribute.
  std::string address;
  // A picture the text holds itself (article/article_links.h): its data:
  // address as a renderer reads it; empty for every other link.
  std::string data;
};

// The http and https links of text, in order; a link repeated in the text
// gives one entry per occurrence. Empty when there is none.
//
// A link starts at a scheme right before "://": the letters that end a run of
// the pattern's scheme characters ("[https" has the scheme "https"). It gives
// an address only when that scheme is "http" or "https" (small letters) and
// something follows "://". A link of any scheme covers its whole address, so
// an address inside another one (".../?url=http://...") is no link of its
// own; a link glued after the end of another ("![](a)![](b)") is.
//
// Where an address ends, by what comes right before its scheme:
//   - after " or ': at the next same quote, when one comes before the
//     match ends; the address is then taken exactly as written;
//   - otherwise before the first of: the end of the match (white space);
//     ", < or >; a ")" or "]" that closes no "(" or "[" opened in the
//     address ("a_(b).png" and "[::1]" keep theirs); a full-width or CJK
//     punctuation mark (。，、；：？！「」『』【】《》〈〉“”‘’…— and the
//     punctuation of the full-width forms block). A character reference
//     for a quote or a parenthesis ("&#34;", "&quot;", "&#41;", ...) ends
//     it as that character would (a quote reference always ends it).
//     Full-width parentheses that close inside the address and are
//     followed by more of it stay ("猫（1）.png"); a "（" that does not
//     close there ends it.
//   - Unless that end is the closer of what came before the scheme (")"
//     after "(", "]" after "[", ">" after "<"), trailing . , : ; ! ? * _ ~
//     and ' are not part of the address, nor a full-width parenthesised
//     group at its very end ("a.png（图1）").
// Raw non-ASCII letters are part of an address wherever they stand.
// With kOutsideMarkdownCode, links that start inside code are left out.
std::vector<FoundLink> CollectLinks(std::string_view text, LinkScope scope = LinkScope::kWholeText);

// text with each link (as CollectLinks finds it) whose written address is
// the first text of a pair replaced by that pair's second text; the first
// pair of equal first texts wins. Nothing else changes: text that merely
// contains an old address (inside another address, a longer address that
// begins with it) stays as it is; so does every link that scope leaves out.
// Linear in the size of text and pairs.
std::string RewriteLinks(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         LinkScope scope = LinkScope::kWholeText);

}  // namespace pelorin
