#include "article/links.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "article/character_references.h"
#include "article/markdown.h"
#include "platform/memory.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The longest full-width parenthesised group looked for inside an address.
// Real ones are a few characters ("（1）"); the cap keeps the look-ahead
// linear on hostile input.
constexpr std::size_t kMaxGroup = 256;

bool IsSchemeByte(char c) {
  // [a-zA-z] with case ignored: A..z covers both ranges and [\]^_`.
  return c >= 'A' && c <= 'z';
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ASCII punctuation that ends a sentence or a quotation rather than an
// address when it trails one.
bool IsTrailingPunctuation(char c) {
  switch (c) {
    case '.':
    case ',':
    case ':':
    case ';':
    case '!':
    case '?':
    case '*':
    case '_':
    case '~':
    case '\'':
      return true;
    default:
      return false;
  }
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

// What a character beyond ASCII means to the end of an address.
enum class Mark { kPlain, kOpenParen, kCloseParen, kEnds };

// The bytes of one GB18030 character of two or four bytes as one number.
std::uint32_t CharacterKey(std::string_view c) {
  std::uint32_t key = 0;
  for (char b : c) key = (key << 8) | static_cast<unsigned char>(b);
  return key;
}

// Full-width and CJK punctuation, by the GB18030 bytes of each mark, and
// the first bytes that any of them has.
struct MarkTable {
  std::unordered_map<std::uint32_t, Mark> marks;
  std::array<bool, 256> lead{};
};

const MarkTable& Marks() {
  static const MarkTable table = [] {
    MarkTable out;
    auto add = [&](char16_t first, char16_t last, Mark mark) {
      for (char16_t c = first; c <= last; ++c) {
        const std::string bytes = WideToText(std::u16string(1, c), kCodePageGb18030);
        out.marks[CharacterKey(bytes)] = mark;
        out.lead[static_cast<unsigned char>(bytes[0])] = true;
      }
    };
    // 、。〃 〈〉《》「」『』【】 〔〕〖〗〘〙〚〛〜〝〞〟
    add(u'\u3001', u'\u3003', Mark::kEnds);
    add(u'\u3008', u'\u3011', Mark::kEnds);
    add(u'\u3014', u'\u301F', Mark::kEnds);
    // –—― ‘’ “” ‥…
    add(u'\u2013', u'\u2015', Mark::kEnds);
    add(u'\u2018', u'\u2019', Mark::kEnds);
    add(u'\u201C', u'\u201D', Mark::kEnds);
    add(u'\u2025', u'\u2026', Mark::kEnds);
    // The punctuation and signs of the full-width forms (its letters,
    // digits and half-width kana stay part of an address).
    add(u'\uFF01', u'\uFF07', Mark::kEnds);
    add(u'\uFF0A', u'\uFF0F', Mark::kEnds);
    add(u'\uFF1A', u'\uFF20', Mark::kEnds);
    add(u'\uFF3B', u'\uFF40', Mark::kEnds);
    add(u'\uFF5B', u'\uFF65', Mark::kEnds);
    add(u'\uFFE0', u'\uFFE6', Mark::kEnds);
    add(u'\uFFE8', u'\uFFEE', Mark::kEnds);
    add(u'\uFF08', u'\uFF08', Mark::kOpenParen);
    add(u'\uFF09', u'\uFF09', Mark::kCloseParen);
    return out;
  }();
  return table;
}

Mark MarkAt(std::string_view text, std::size_t i, std::size_t length) {
  if (length != 2 && length != 4) return Mark::kPlain;
  const MarkTable& table = Marks();
  if (!table.lead[static_cast<unsigned char>(text[i])]) return Mark::kPlain;
  const auto found = table.marks.find(CharacterKey(text.substr(i, length)));
  return found == table.marks.end() ? Mark::kPlain : found->second;
}

// A match of kLinkPattern, or the part of one from a link glued inside it.
struct Match {
  std::size_t run = kNone;  // first scheme character of the pattern's match
  std::size_t scheme = 0;   // first letter of the link's scheme
  std::size_t colon = 0;    // the ":" of "://"
  std::size_t end = 0;      // the white space (or end of text) after it
  char before = 0;          // the byte before scheme when it is a character
};

// True when the byte is never the second or a later byte of a GB18030
// character (those are 0x30-0x39 and 0x40-0xFE), so that a character always
// begins right after it.
// For a character reference at text[i] (an "&", then a name or a number
// and ";" before end): its length in length, and the quote or parenthesis
// it stands for ("&quot;", "&apos;", "&lpar;", "&rpar;" and their decimal
// and hexadecimal forms, "&#34;", "&#x22;"), or 0 for any other character.
// length is 0 when no reference is there. Saved pages write CSS addresses
// as url(&#34;https://...&#34;): such a reference ends an address as the
// character itself would; any other one belongs to the address whole.
char ReferenceAt(std::string_view text, std::size_t i, std::size_t end, std::size_t& length) {
  length = 0;
  std::size_t semicolon = i + 1;
  while (semicolon < end && semicolon - i <= 32 &&
         (IsAsciiLetter(text[semicolon]) || (text[semicolon] >= '0' && text[semicolon] <= '9') ||
          (semicolon == i + 1 && text[semicolon] == '#'))) {
    ++semicolon;
  }
  if (semicolon >= end || text[semicolon] != ';' || semicolon == i + 1) return 0;
  const std::string_view body = text.substr(i + 1, semicolon - i - 1);
  length = semicolon + 1 - i;
  if (body == "quot" || body == "QUOT") return '"';
  if (body == "apos") return '\'';
  if (body == "lpar") return '(';
  if (body == "rpar") return ')';
  if (body.size() < 2 || body[0] != '#') return 0;
  std::uint32_t value = 0;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  for (const char d : digits) {
    int v = -1;
    if (d >= '0' && d <= '9') v = d - '0';
    if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
    if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
    if (v < 0) return 0;
    value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(v);
    if (value > 0x7F) return 0;
  }
  const char c = static_cast<char>(value);
  return c == '"' || c == '\'' || c == '(' || c == ')' ? c : 0;
}

bool EndsACharacter(unsigned char b) {
  return b < 0x30 || (b > 0x39 && b < 0x40) || b == 0x7F;
}

// The first match of kLinkPattern at or after from (a character start), as
// the regular-expression engine finds it with case ignored: a run of scheme
// characters right before "://", then everything up to the next white
// space. knownEnd, when not kNone, is the end of a match that from lies
// inside of; it is not looked for again. The script engine needs seconds for
// a long article; this jumps from one "://" to the next and looks at the
// characters around it only.
Match FindLinkMatch(std::string_view text, std::size_t from, std::size_t knownEnd) {
  // A character start at or before any run still to be found.
  std::size_t known = from;
  std::size_t pos = from;
  while (true) {
    // ":" and "/" are never part of another character.
    const std::size_t colon = text.find("://", pos);
    if (colon == kNone) return {};
    pos = colon + 1;
    std::size_t run = colon;
    while (run > from && IsSchemeByte(text[run - 1])) --run;
    char before = 0;
    if (run > from && run < colon) {
      if (EndsACharacter(static_cast<unsigned char>(text[run - 1]))) {
        before = text[run - 1];
      } else {
        // The run's first byte may be the second byte of a character: walk
        // the characters from a known start to find where the run begins.
        std::size_t i = known;
        while (i < run) i += CharacterLength(text, i);
        run = i;
      }
    }
    if (run == colon) {
      known = colon + 1;
      continue;
    }
    Match m;
    m.run = run;
    m.colon = colon;
    m.scheme = colon;
    while (m.scheme > run && IsAsciiLetter(text[m.scheme - 1])) --m.scheme;
    m.before = m.scheme > run ? text[m.scheme - 1] : before;
    if (knownEnd != kNone && colon < knownEnd) {
      m.end = knownEnd;
      return m;
    }
    std::size_t end = colon + 3;
    while (end < text.size()) {
      const std::size_t length = CharacterLength(text, end);
      if (IsBlankAt(text, end, length)) break;
      end += length;
    }
    m.end = end;
    return m;
  }
}

// Finds where each address ends (see CollectLinks in links.h). Remembers
// what it has read of a match, so that many links glued into one long match
// stay linear to cut.
class AddressCutter {
 public:
  explicit AddressCutter(std::string_view text) : text_(text) {}

  // The end of the address of link m.
  std::size_t End(const Match& m) {
    const std::size_t start = m.colon + 3;
    if (m.before == '"' || m.before == '\'') {
      const std::size_t stop = QuoteStop(m.before == '"' ? 0 : 1, start, m.end);
      if (stop < m.end && text_[stop] == m.before) return stop;
    }
    return UnquotedEnd(m, start);
  }

 private:
  struct Group {
    std::size_t end;            // just after its "）"
    std::size_t trimmedBefore;  // where the address ends without it
  };
  struct QuoteScan {
    std::size_t from = kNone;
    std::size_t stop = kNone;
  };

  // The first quote of the given kind (0: ", 1: '), "<" or ">" at or after
  // from, or matchEnd.
  std::size_t QuoteStop(int kind, std::size_t from, std::size_t matchEnd) {
    QuoteScan& last = quoteScans_[static_cast<std::size_t>(kind)];
    if (last.from != kNone && last.from <= from && from <= last.stop) return last.stop;
    const char quote = kind == 0 ? '"' : '\'';
    std::size_t i = from;
    for (; i < matchEnd; ++i) {
      // None of these bytes is ever the second byte of a character.
      const char c = text_[i];
      if (c == quote || c == '<' || c == '>') break;
    }
    last = {from, i};
    return i;
  }

  // Just after the "）" that closes the "（" before from, or kNone when it
  // does not close within the address.
  std::size_t GroupEnd(std::size_t from, std::size_t matchEnd) const {
    const std::size_t limit = std::min(matchEnd, from + kMaxGroup);
    int depth = 1;
    std::size_t i = from;
    while (i < limit) {
      const char c = text_[i];
      if (c == '"' || c == '<' || c == '>') return kNone;
      const std::size_t length = CharacterLength(text_, i);
      if (static_cast<unsigned char>(c) >= 0x80) {
        const Mark mark = MarkAt(text_, i, length);
        if (mark == Mark::kOpenParen) ++depth;
        if (mark == Mark::kCloseParen && --depth == 0) return i + length;
        if (mark == Mark::kEnds) return kNone;
      }
      i += length;
    }
    return kNone;
  }

  std::size_t UnquotedEnd(const Match& m, std::size_t start) {
    int parens = 0;
    int brackets = 0;
    std::size_t trailing = kNone;  // first of the trailing punctuation read
    std::vector<Group> groups;
    std::size_t i = start;
    char closer = 0;
    while (i < m.end) {
      const char c = text_[i];
      if (static_cast<unsigned char>(c) < 0x80) {
        if (c == '"' || c == '<' || c == '>') {
          closer = c;
          break;
        }
        if (c == ')' && parens-- == 0) {
          closer = c;
          break;
        }
        if (c == ']' && brackets-- == 0) {
          closer = c;
          break;
        }
        if (c == '&') {
          std::size_t length = 0;
          const char meant = ReferenceAt(text_, i, m.end, length);
          if (meant == '"' || meant == '\'' || (meant == ')' && parens-- == 0)) {
            closer = meant;
            break;
          }
          if (length != 0) {
            if (meant == '(') ++parens;
            trailing = kNone;
            i += length;
            continue;
          }
        }
        if (c == '(') ++parens;
        if (c == '[') ++brackets;
        if (IsTrailingPunctuation(c)) {
          if (trailing == kNone) trailing = i;
        } else {
          trailing = kNone;
        }
        ++i;
        continue;
      }
      const std::size_t length = CharacterLength(text_, i);
      const Mark mark = MarkAt(text_, i, length);
      if (mark == Mark::kOpenParen) {
        const std::size_t groupEnd = GroupEnd(i + length, m.end);
        if (groupEnd == kNone) break;
        groups.push_back({groupEnd, trailing == kNone ? i : trailing});
        trailing = kNone;
        i = groupEnd;
        continue;
      }
      if (mark != Mark::kPlain) break;
      trailing = kNone;
      i += length;
    }
    const bool closed =
        closer != 0 && ((closer == ')' && m.before == '(') || (closer == ']' && m.before == '[') ||
                        (closer == '>' && m.before == '<'));
    if (closed) return i;
    std::size_t end = trailing == kNone ? i : trailing;
    while (!groups.empty() && groups.back().end == end) {
      end = groups.back().trimmedBefore;
      groups.pop_back();
    }
    return end;
  }

  std::string_view text_;
  std::array<QuoteScan, 2> quoteScans_;
};

// Calls onLink(offset, length) for the address of every http or https link
// of text that scope holds, in order.
template <typename OnLink>
void ForEachLink(std::string_view text, LinkScope scope, OnLink&& onLink) {
  std::vector<ByteRange> code;
  if (scope == LinkScope::kOutsideMarkdownCode) code = MarkdownCode(text);
  std::size_t nextCode = 0;
  // Links come in order, and so do the ranges of code.
  const auto inCode = [&](std::size_t offset) {
    while (nextCode < code.size() && code[nextCode].end <= offset) ++nextCode;
    return nextCode < code.size() && code[nextCode].begin <= offset;
  };
  AddressCutter cutter(text);
  std::size_t from = 0;
  std::size_t matchEnd = kNone;
  while (true) {
    const Match m = FindLinkMatch(text, from, matchEnd);
    if (m.run == kNone) return;
    matchEnd = m.end;
    const std::size_t end = cutter.End(m);
    const std::size_t start = m.colon + 3;
    if (end <= start) {
      // Nothing after "://": go on after it.
      from = start;
      continue;
    }
    const std::string_view scheme = text.substr(m.scheme, m.colon - m.scheme);
    if ((scheme == "http" || scheme == "https") && !inCode(m.scheme)) {
      onLink(m.scheme, end - m.scheme);
    }
    from = end;
  }
}

}  // namespace

std::vector<std::string> FindLinks(std::string_view text) {
  std::vector<std::string> links;
  for (Match m = FindLinkMatch(text, 0, kNone); m.run != kNone;
       m = FindLinkMatch(text, m.end, kNone)) {
    links.emplace_back(text.substr(m.run, m.end - m.run));
  }
  return links;
}

std::vector<FoundLink> CollectLinks(std::string_view text, LinkScope scope) {
  std::vector<FoundLink> links;
  ForEachLink(text, scope, [&](std::size_t offset, std::size_t length) {
    FoundLink link;
    link.offset = offset;
    link.written = std::string(text.substr(offset, length));
    link.address = DecodeCharacterReferences(link.written);
    links.push_back(std::move(link));
  });
  return links;
}

std::string RewriteLinks(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& pairs,
                         LinkScope scope) {
  std::unordered_map<std::string_view, const std::string*> newByOld;
  for (const auto& [oldText, newText] : pairs) {
    if (!oldText.empty()) newByOld.emplace(oldText, &newText);
  }
  // The replacements first, so that the result is allocated once.
  struct Replacement {
    std::size_t offset;
    std::size_t length;
    const std::string* newText;
  };
  std::vector<Replacement> replacements;
  std::size_t size = text.size();
  ForEachLink(text, scope, [&](std::size_t offset, std::size_t length) {
    const auto found = newByOld.find(text.substr(offset, length));
    if (found == newByOld.end()) return;
    replacements.push_back({offset, length, found->second});
    size = size - length + found->second->size();
  });
  std::string out;
  out.reserve(size);
  platform::PreferLargePages(out.data(), out.capacity());
  std::size_t copied = 0;
  for (const Replacement& r : replacements) {
    out.append(text.substr(copied, r.offset - copied));
    out += *r.newText;
    copied = r.offset + r.length;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace pelorin
