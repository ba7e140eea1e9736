// Address rewriting: only the links whose written address is paired change,
// each to its pair's new text (the first pair of equal old texts winning);
// every byte outside those links stays as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "article/links.h"
#include "fuzz_support.h"
#include "util/codepage.h"

using namespace pelorin;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  std::vector<std::string> pieces = fuzz::Pieces(data + 1, size - 1, '\x01', 7);
  const std::string text = Utf8ToText(pieces[0]);
  const std::vector<FoundLink> links = CollectLinks(text);

  // Pairs from the input, and some for links the text really holds.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2)
    pairs.emplace_back(Utf8ToText(pieces[i]), Utf8ToText(pieces[i + 1]));
  for (std::size_t i = 0; i < links.size(); ++i)
    if (pick >> (i % 8) & 1)
      pairs.emplace_back(links[i].written, "http://new.test/" + std::to_string(i));

  std::string want;
  std::size_t copied = 0;
  for (const FoundLink& link : links) {
    const std::string* replacement = nullptr;
    for (const auto& pair : pairs) {
      if (pair.first == link.written) {
        replacement = &pair.second;
        break;
      }
    }
    if (!replacement) continue;
    want.append(text, copied, link.offset - copied);
    want += *replacement;
    copied = link.offset + link.written.size();
  }
  want.append(text, copied, std::string::npos);
  const std::string got = RewriteLinks(text, pairs);
  Check(got == want, "only paired links change, the rest stays", got, want);
  return 0;
}
