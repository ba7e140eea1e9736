// Link collection: finding the links of a text and cutting each down to the
// web address it points at.
//
// A link is a match of kLinkPattern (letters, "://", then everything up to
// the next white space), searched ignoring case over the whole text. Such a match often carries
// what surrounds the address: the ")" of a Markdown link, the closing quote and "/>" of an HTML
// attribute, and so on. CutAddress removes that; a link it cannot cut to a whole http or https
// address gives no address and is left alone by a relink run.
//
// Texts are GB18030 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// The link pattern, a JavaScript regular expression. The range A-z is as it
// has always been written (it also admits [ \ ] ^ _ and `); keep it.
inline constexpr std::string_view kLinkPattern = "[a-zA-z]+://[^\\s]*";

// The matches of kLinkPattern in text, in order, exactly as a regular
// expression search with case ignored finds them (the same texts RegexObject
// gives), found in one pass over the text without a script engine.
std::vector<std::string> FindLinks(std::string_view text);

// The address cut from one link (a match of kLinkPattern). It starts at the
// first "http" of the match (case-sensitive) and ends before the first of:
// a ")" that closes no "(" opened in the address, a double quote, "<" or ">";
// when there is none of these, before the first single quote; when there is
// none either, at the end of the match. A single quote just before where it
// ends is a closing quote (url('...'), href='...'>) and is left out too.
// The result is empty (no address) unless it is an http:// or https://
// address with something after "://" (another scheme, a scheme in capitals,
// a bare "http").
std::string CutAddress(std::string_view match);

// The addresses of every link of text, in the order of the links; a link
// repeated in the text gives one entry per occurrence, and links without an
// address (see CutAddress) give none. Links glued together without white
// space between them ("![](a)![](b)") share one match of the pattern; each
// of them gives its address. Empty when the text holds no link or
// when the pattern engine cannot run.
std::vector<std::string> CollectAddresses(std::string_view text);

}  // namespace pelorin
