// The outcome of one link as one line of JSON, for "pelorin relink --json"
// (which tells each distinct link once):
//
//   {"link":"<old address>","state":"relinked","address":"<new address>","attempts":N}
//   {"link":"<old address>","state":"relinked","address":"<new address>",
//    "reused":"address"|"content"}   (the copy came from the journal; no attempts)
//   {"link":"<old address>","state":"kept","reason":"<why>","attempts":N}
//   {"link":"<old address>","state":"already-hosted"}
//   {"link":"<old address>","state":"skipped"}   (its host was not chosen)
//   {"link":"<old address>","state":"not-run"}
//
// attempts (see LinkOutcome) is left out when nothing was sent.
// Texts go out in UTF-8; a quote, a backslash and every control character
// are escaped, so each line is one JSON object whatever the addresses hold.
#pragma once

#include <string>
#include <string_view>

#include "run/relink.h"

namespace pelorin {

// text (GB18030) as a JSON string in UTF-8, quotes included.
std::string JsonQuoted(const std::string& text);

// bytes meant as UTF-8 but not always so (a file name as the file system
// holds it) as a JSON string, quotes included: valid UTF-8 as it is, every
// byte that starts no UTF-8 character as the lone surrogate \udcXX (XX its
// value), so no name is lost or confused with another and a reader that
// decodes such escapes (surrogateescape) gets the bytes back.
std::string JsonQuotedBytes(std::string_view bytes);

// The line for outcome, without its line break.
std::string OutcomeJson(const LinkOutcome& outcome);

}  // namespace pelorin
