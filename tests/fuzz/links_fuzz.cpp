// Link collection: the links found in one pass are the pattern engine's
// matches, and every collected link is an http or https address written at
// its offset, the links in order and apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "article/links.h"
#include "fuzz_support.h"
#include "script/regex_object.h"
#include "util/codepage.h"

using namespace pelorin;
using fuzz::Check;

namespace {

bool StartsLikeLink(const std::string& link) {
  std::size_t i = 0;
  while (i < link.size() && link[i] >= 'A' && link[i] <= 'z') ++i;
  return i > 0 && link.compare(i, 3, "://") == 0;
}

bool HttpAddress(const std::string& a) {
  return (a.rfind("http://", 0) == 0 && a.size() > 7) ||
         (a.rfind("https://", 0) == 0 && a.size() > 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the engine's side is slow on long texts
  // Pasted texts arrive as UTF-8 and become GB18030 texts at the edge.
  const std::string text = Utf8ToText(std::string(reinterpret_cast<const char*>(data), size));

  const std::vector<std::string> links = FindLinks(text);
  std::size_t from = 0;
  for (const std::string& link : links) {
    Check(StartsLikeLink(link), "a link starts with scheme letters and \"://\"", link);
    std::size_t at = text.find(link, from);
    Check(at != std::string::npos, "links are pieces of the text, in order", link, text);
    from = at + link.size();
  }

  RegexObject regex;
  if (regex.Search(kLinkPattern, text, false)) {
    Check(static_cast<std::int64_t>(links.size()) == regex.GetMatchCount(),
          "as many links as the pattern engine finds", std::to_string(links.size()),
          std::to_string(regex.GetMatchCount()));
    for (std::size_t i = 0; i < links.size(); ++i) {
      std::string match = regex.GetMatchText(static_cast<std::int64_t>(i) + 1);
      Check(links[i] == match, "each link is the pattern engine's match", links[i], match);
    }
  }

  std::size_t end = 0;
  for (const FoundLink& link : CollectLinks(text)) {
    Check(link.offset >= end, "collected links are in order and apart", link.written, text);
    Check(text.compare(link.offset, link.written.size(), link.written) == 0,
          "a link is written at its offset", link.written,
          text.substr(link.offset, link.written.size()));
    Check(HttpAddress(link.written), "a link is http:// or https:// with something after",
          link.written);
    Check(HttpAddress(link.address), "its address too", link.address);
    end = link.offset + link.written.size();
  }
  return 0;
}
