// Header-block and cookie helpers: normalising is stable, names and values
// come from their side of the colon, merged cookies hold every cookie the
// reply sets, no member twice and no deleted one.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/header_helpers.h"
#include "util/codepage.h"
#include "util/text.h"

using namespace pelorin;
using fuzz::Check;

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::Pieces(data, size, '\x01', 3);
  for (auto& p : pieces) std::erase(p, '\0');
  pieces.resize(3);

  const std::string block = NormalizeHeaderBlock(pieces[0]);
  Check(NormalizeHeaderBlock(block) == block, "normalising a normalised block changes nothing",
        block, NormalizeHeaderBlock(block));
  for (const std::string& line : SplitText(block, "\r\n"))
    Check(line.find(':') != std::string::npos, "a normalised block has a colon on every line", line,
          block);

  // The first colon that is a character of its own, not the second byte of
  // a two-byte character.
  const std::string& line = pieces[0];
  const std::int64_t found = FindText(line, ":");
  const std::size_t colon = found < 0 ? std::string::npos : static_cast<std::size_t>(found - 1);
  const std::string name = HeaderName(line), value = HeaderValue(line);
  if (colon == std::string::npos) {
    Check(name.empty() && value.empty(), "no colon, no name and no value", line);
  } else {
    Check(line.substr(0, colon).find(name) != std::string::npos,
          "the name comes from before the colon", name, line);
    Check(line.substr(colon + 1).find(value) != std::string::npos,
          "the value comes from after the colon", value, line);
  }

  // Cookie texts as they come from the wire: valid texts. (Raw bytes can end
  // a member with a lone lead byte, which then swallows the "; " after it.)
  pieces[1] = Utf8ToText(pieces[1]);
  pieces[2] = Utf8ToText(pieces[2]);
  std::string cookies = pieces[1];
  const std::string reply = pieces[2];
  const std::string merged = MergeCookies(cookies, reply);
  Check(merged == cookies, "MergeCookies leaves its result in its argument", cookies, merged);
  std::vector<std::string> members = SplitText(merged, "; ");
  std::set<std::string> seen;
  for (const std::string& m : members) {
    Check(!EndsWith(m, "=deleted"), "no deleted member is kept", m, merged);
    Check(seen.insert(m).second, "no member twice", m, merged);
  }
  // Every cookie the reply sets keeps a member of its name (blanks and
  // stray ';' around members are tidied by the merge, so names are compared).
  std::set<std::string> names;
  for (const std::string& m : members) names.insert(CookieName(m));
  for (const std::string& raw : SplitText(reply, "; ")) {
    const std::string m = TrimText(raw);
    const std::string cookie = CookieName(m);
    if (cookie.empty() || m.find(';') != std::string::npos || EndsWith(m, "=deleted")) continue;
    bool deletedLater = false;
    for (const std::string& d : SplitText(reply, "; "))
      deletedLater = deletedLater || (EndsWith(TrimText(d), "=deleted") && CookieName(d) == cookie);
    if (!deletedLater)
      Check(names.count(cookie) == 1, "every cookie the reply sets is kept", m, merged);
  }

  // Dropping repeated members never lengthens the text.
  const std::string joined = JoinDistinct(pieces[1], pieces[2]);
  Check(joined.size() <= pieces[1].size(), "joining distinct members never lengthens", joined,
        pieces[1]);
  return 0;
}
