/*
 * Tidies header blocks and merges cookie texts, using the search, split, trim and slice routines
 * of util/text.h. MergeCookies builds its result through CookieName, HasCookieNamed and
 * JoinDistinct, and JoinDistinct depends on IndexOfText; nothing is kept between calls.
 */
#include "http/header_helpers.h"

#include "util/text.h"

namespace pelorin {

std::string CapitalizeFirst(std::string_view text) {
  std::string result(text);
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z')
    result[0] = static_cast<char>(result[0] - 'a' + 'A');
  return result;
}

std::string NormalizeHeaderBlock(std::string_view block) {
  std::string result;
  for (const std::string& line : SplitText(block, "\r\n")) {
    // FindText counts positions from 1 and returns -1 when the text is absent, so colon - 1 is the
    // name's length; a line without a colon is skipped.
    const std::int64_t colon = FindText(line, ":");
    if (colon == -1) continue;
    const std::string name = LeftText(line, colon - 1);
    std::string newName;
    if (FindText(name, "-") != -1) {
      const std::vector<std::string> parts = SplitText(name, "-");
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) newName += '-';
        newName += CapitalizeFirst(parts[i]);
      }
    } else {
      newName = CapitalizeFirst(name);
    }
    // The rest of the line is taken after as many bytes as the new name has:
    // a name that lost a trailing dash gets it back from the line.
    result += newName;
    // Example: "content-type: x" gives "Content-Type" (12 bytes), and the line from byte 12 on, ":
    // x", follows it.
    if (newName.size() < line.size()) result.append(line, newName.size());
    result += "\r\n";
  }
  // Drops the last "\r\n"; when no line had a colon the result stays empty.
  if (!result.empty()) result.resize(result.size() - 2);
  return result;
}

std::string HeaderName(std::string_view line) {
  const std::int64_t colon = FindText(line, ":");
  if (colon == -1) return {};
  return TrimText(line.substr(0, static_cast<size_t>(colon - 1)));
}

std::string HeaderValue(std::string_view line) {
  const std::int64_t colon = FindText(line, ":");
  if (colon == -1) return {};
  // With "Host: x" the colon is at position 5: HeaderName keeps the first 4 bytes, and substr(5)
  // starts just after the colon, giving " x" before trimming.
  return TrimText(line.substr(static_cast<size_t>(colon)));
}

std::string TextBefore(std::string_view text, std::string_view marker) {
  const std::int64_t at = FindText(text, marker);
  if (at == -1) return {};
  // A marker at position 1 gives a length of 0, so text that begins with the marker yields an
  // empty result.
  return std::string(text.substr(0, static_cast<size_t>(at - 1)));
}

std::string CookieName(std::string_view member) {
  const std::int64_t equals = FindText(member, "=");
  if (equals == -1) return TrimText(member);
  return TrimText(member.substr(0, static_cast<size_t>(equals - 1)));
}

bool HasCookieNamed(const std::vector<std::string>& members, std::string_view name) {
  for (const std::string& member : members) {
    if (CookieName(member) == name) return true;
  }
  return false;
}

std::int64_t IndexOfText(const std::vector<std::string>& members, std::string_view text) {
  for (size_t i = 0; i < members.size(); ++i) {
    // Adds one so the result follows FindText's convention of 1-based positions and -1 for none.
    if (members[i] == text) return static_cast<std::int64_t>(i) + 1;
  }
  return -1;
}

std::string JoinDistinct(std::string_view text, std::string_view separator) {
  std::vector<std::string> seen;
  std::string result;
  for (std::string& member : SplitText(text, separator)) {
    if (IndexOfText(seen, member) != -1) continue;
    result += member;
    result += separator;
    seen.push_back(std::move(member));
  }
  // Removes the separator after the last member; the guard keeps the size at zero when nothing was
  // appended.
  result.resize(result.size() >= separator.size() ? result.size() - separator.size() : 0);
  return result;
}

namespace {

// Trimmed, and a final ";" turned into "; " so that splitting at "; " does
// not leave it on the last member.
std::string PrepareCookieText(std::string_view text) {
  std::string prepared = TrimText(text);
  if (!prepared.empty() && prepared.back() == ';') prepared += ' ';
  return prepared;
}

}  // namespace

std::string MergeCookies(std::string& cookies, std::string_view replyCookies) {
  const std::vector<std::string> old = SplitText(PrepareCookieText(cookies), "; ");
  std::vector<std::string> merged = SplitText(PrepareCookieText(replyCookies), "; ");
  // The list grows while it is searched: of several old members with one
  // name only the first is taken.
  for (const std::string& member : old) {
    // A reply member that names an old cookie keeps the old member out, even when it ends in
    // "=deleted", so a deletion removes the old value as well.
    if (!HasCookieNamed(merged, CookieName(member))) merged.push_back(member);
  }
  std::string text;
  for (const std::string& member : merged) {
    if (RightText(member, 8) == "=deleted") continue;
    text += member;
    text += "; ";
  }
  if (!text.empty()) text.resize(text.size() - 2);
  // Example: cookies "a=1; b=2; c=5" with reply "a=3; c=deleted" gives "a=3; b=2"; JoinDistinct
  // then drops members that are repeated exactly.
  cookies = JoinDistinct(text, "; ");
  return cookies;
}

}  // namespace pelorin
