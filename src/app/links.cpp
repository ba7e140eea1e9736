#include "app/links.h"

#include <cstddef>
#include <cstdint>

#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsSchemeByte(char c) {
  // [a-zA-z] with case ignored: A..z covers both ranges and [\]^_`.
  return c >= 'A' && c <= 'z';
}

// Characters beyond ASCII that the pattern's \s matches (white space and
// line terminators of JavaScript regular expressions), in GB18030.
const std::vector<std::string>& WideBlanks() {
  static const std::vector<std::string> blanks = [] {
    std::vector<std::string> out;
    const std::u16string_view wide =
        u"\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
        u"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF\u180E";
    for (char16_t c : wide) {
      out.push_back(WideToText(std::u16string(1, c), kCodePageGb18030));
    }
    return out;
  }();
  return blanks;
}

bool IsBlankAt(std::string_view text, std::size_t i, std::size_t length) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
  const std::string_view c = text.substr(i, length);
  for (const std::string& blank : WideBlanks()) {
    if (c == blank) return true;
  }
  return false;
}

struct Span {
  std::size_t begin = kNone;
  std::size_t end = kNone;
};

// The first match of kLinkPattern at or after from (a character start), as
// the regular-expression engine finds it with case ignored: a run of scheme
// letters right before "://", then everything up to the next white space.
// One pass over the characters: the script engine needs seconds for a long
// article, this takes milliseconds.
Span FindLinkMatch(std::string_view text, std::size_t from) {
  std::size_t run = kNone;  // start of the scheme letters just read
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (IsSchemeByte(c)) {
      if (run == kNone) run = i;
      ++i;
      continue;
    }
    if (c == ':' && run != kNone && text.substr(i + 1, 2) == "//") {
      std::size_t end = i + 3;
      while (end < text.size()) {
        const std::size_t length = CharacterLength(text, end);
        if (IsBlankAt(text, end, length)) break;
        end += length;
      }
      return {run, end};
    }
    i += CharacterLength(text, i);
    run = kNone;
  }
  return {};
}

// The address of the link that starts at offset s of a match: see
// CutAddress. Sets stop to the offset where the cut stopped.
class LinkCutter {
 public:
  explicit LinkCutter(std::string_view match) : m_(match) {}

  std::string Cut(std::size_t s, std::size_t* stop) {
    const std::int64_t found = FindText(m_.substr(s), "http");
    if (found < 0) {
      *stop = m_.size();
      return {};
    }
    const std::size_t h = s + static_cast<std::size_t>(found - 1);
    std::size_t end = HardEnd(h);
    if (end == kNone) end = m_.find('\'', h);
    if (end == kNone) end = m_.size();
    *stop = end;
    std::size_t last = end;
    // A closing single quote before the end: url('...'), href='...'>.
    if (end < m_.size() && m_[last - 1] == '\'') --last;
    const std::string_view address = m_.substr(h, last - h);
    const std::string_view scheme = address.starts_with("https://") ? "https://" : "http://";
    if (!address.starts_with(scheme) || address.size() == scheme.size()) {
      return {};
    }
    return std::string(address);
  }

 private:
  // The first character at or after h that ends an address whatever comes
  // after it: a ")" that closes no "(" opened after h (the end of a Markdown
  // link or a CSS url(), while "a_(b).png" keeps its parentheses), a double
  // quote, "<" or ">" (never part of an address). None of these is ever the
  // second byte of a character, so bytes can be compared directly.
  std::size_t HardEnd(std::size_t h) {
    if (h >= noHardEndFrom_) return kNone;
    int depth = 0;
    bool sawClose = false;
    for (std::size_t i = h; i < m_.size(); ++i) {
      switch (m_[i]) {
        case '(':
          ++depth;
          break;
        case ')':
          if (depth == 0) return i;
          --depth;
          sawClose = true;
          break;
        case '"':
        case '<':
        case '>':
          return i;
        default:
          break;
      }
    }
    // Without any ")" the answer holds for every later start too; remember
    // it, so that many links glued together stay linear to cut.
    if (!sawClose) noHardEndFrom_ = h;
    return kNone;
  }

  std::string_view m_;
  std::size_t noHardEndFrom_ = kNone;
};

// Appends the addresses of one match: its own and those of links glued to
// it without white space ("![](a)![](b)").
void CollectFromMatch(std::string_view match, std::vector<std::string>& addresses) {
  LinkCutter cutter(match);
  std::size_t s = 0;
  while (true) {
    std::size_t from = 0;
    std::string address = cutter.Cut(s, &from);
    if (address.empty()) {
      // Nothing here: go on after this link's "://".
      from = match.find("://", s);
      if (from == kNone) return;
      from += 3;
    } else {
      addresses.push_back(std::move(address));
    }
    s = FindLinkMatch(match, from).begin;
    if (s == kNone) return;
  }
}

}  // namespace

std::string CutAddress(std::string_view match) {
  std::size_t stop = 0;
  return LinkCutter(match).Cut(0, &stop);
}

std::vector<std::string> FindLinks(std::string_view text) {
  std::vector<std::string> links;
  for (Span m = FindLinkMatch(text, 0); m.begin != kNone; m = FindLinkMatch(text, m.end)) {
    links.emplace_back(text.substr(m.begin, m.end - m.begin));
  }
  return links;
}

std::vector<std::string> CollectAddresses(std::string_view text) {
  std::vector<std::string> addresses;
  for (Span m = FindLinkMatch(text, 0); m.begin != kNone; m = FindLinkMatch(text, m.end)) {
    CollectFromMatch(text.substr(m.begin, m.end - m.begin), addresses);
  }
  return addresses;
}

}  // namespace pelorin
