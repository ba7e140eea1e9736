// Link collection: finding the links of a text and cutting each down to the
// web address it points at.
//
// A link is a match of kLinkPattern (letters, "://", then everything up to
// the next white space), searched ignoring case over the whole text, line by
// line. Such a match often carries what surrounds the address: the ")" of a
// Markdown link, the closing quote and "/>" of an HTML attribute, and so on.
// CutAddress removes that; a link it cannot cut to a whole http or https
// address gives no address and is left alone by a relink run.
//
// Texts are GB18030 bytes.
#ifndef PELORIN_APP_LINKS_H_
#define PELORIN_APP_LINKS_H_

#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

// The link pattern, a JavaScript regular expression. The range A-z is as it
// has always been written (it also admits [ \ ] ^ _ and `); keep it.
inline constexpr std::string_view kLinkPattern = "[a-zA-z]+://[^\\s]*";

// The address cut from one link (a match of kLinkPattern). It runs from the
// first "http" of the match (case-sensitive) to the first ")" after it; when
// there is none, to the first double quote after it; when there is none, to
// the first single quote, "<" or ">" after it; when there is none, to the end
// of the match. A double quote, "<" or ">" never belong to an address, and a
// single quote just before a ")" is the closing quote of CSS url('...'): the
// cut also ends there. The result is empty (no address) when the match holds
// no "http" or when the cut holds no "://".
std::string CutAddress(std::string_view match);

// The addresses of every link of text, in the order of the links; a link
// repeated in the text gives one entry per occurrence, and links without an
// address (see CutAddress) give none. Empty when the text holds no link or
// when the pattern engine cannot run.
std::vector<std::string> CollectAddresses(std::string_view text);

}  // namespace pelorin

#endif  // PELORIN_APP_LINKS_H_
