// Link collection: the links found in one pass are the pattern engine's
// matches, and every collected address is an http or https piece of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/links.h"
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

  from = 0;
  for (const std::string& address : CollectAddresses(text)) {
    bool http = address.rfind("http://", 0) == 0 && address.size() > 7;
    bool https = address.rfind("https://", 0) == 0 && address.size() > 8;
    Check(http || https, "an address is http:// or https:// with something after", address);
    std::size_t at = text.find(address, from);
    Check(at != std::string::npos, "addresses are pieces of the text, in order", address, text);
    from = at + 1;
  }
  return 0;
}
