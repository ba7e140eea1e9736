// Address rewriting: one left-to-right pass where the longest old address
// wins at each character, everything between addresses copied unchanged;
// checked against a plain reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/relink.h"
#include "fuzz_support.h"
#include "util/text.h"

using namespace pelorin;
using fuzz::Check;

namespace {

std::size_t CharLen(const std::string& t, std::size_t i) {
  return static_cast<unsigned char>(t[i]) >= 0x80 && i + 1 < t.size() ? 2 : 1;
}

std::string Reference(const std::string& text,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& pair : pairs) {
      if (!pair.first.empty() && text.compare(p, pair.first.size(), pair.first) == 0 &&
          (!best || pair.first.size() > best->first.size()))
        best = &pair;
    }
    if (best) {
      out += best->second;
      p += best->first.size();
    } else {
      std::size_t n = CharLen(text, p);
      out.append(text, p, n);
      p += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::Pieces(data, size, '\x01', 9);
  for (auto& p : pieces) std::erase(p, '\0');
  const std::string text = pieces[0];
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2)
    pairs.emplace_back(pieces[i], pieces[i + 1]);
  std::string got = ReplaceAddresses(text, pairs);
  std::string want = Reference(text, pairs);
  Check(got == want, "ReplaceAddresses", got, want);
  return 0;
}
