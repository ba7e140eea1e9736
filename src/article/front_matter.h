// The address an article says it is published at, from its front matter.
#pragma once

#include <string>

namespace pelorin {

// The value of the first "url", "permalink", "canonical_url" or
// "canonicalURL" key of text's front matter (a YAML block between "---"
// lines, or a TOML block between "+++" lines, at the very start) when it is
// an http:// or https:// address, quotes removed; the empty text otherwise.
std::string ArticleUrlOf(const std::string& text);

}  // namespace pelorin
