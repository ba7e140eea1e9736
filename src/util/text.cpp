#include "util/text.h"

#include <string.h>  // memmem

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace pelorin {

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

unsigned char ByteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool IsFourByteLead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
bool IsDigitByte(unsigned char b) {
  return b >= 0x30 && b <= 0x39;
}

// Bytes of the character that starts at i (i < text.size()).
std::size_t CharLength(std::string_view text, std::size_t i) {
  const unsigned char b = ByteAt(text, i);
  if (b < 0x80) return 1;
  const std::size_t rest = text.size() - i;
  if (rest >= 4 && IsFourByteLead(b) && IsDigitByte(ByteAt(text, i + 1)) &&
      IsFourByteLead(ByteAt(text, i + 2)) && IsDigitByte(ByteAt(text, i + 3))) {
    return 4;
  }
  return rest >= 2 ? 2 : 1;
}

unsigned char FoldByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// The text with ASCII letters at character starts folded to small letters.
std::string FoldText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
    out[i] = static_cast<char>(FoldByte(ByteAt(text, i)));
  }
  return out;
}

bool HasLetterAtCharStart(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
    const unsigned char b = ByteAt(text, i);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  }
  return false;
}

// Finds a non-empty needle at character starts of a text, stepping through
// the text from a given character start. Both ways are linear: occurrences
// are located with memmem (two-way search) and, once one turns out to lie
// inside a character, or when case is ignored, with Knuth-Morris-Pratt over
// bytes folded as they are read.
class Matcher {
 public:
  Matcher(std::string_view needle, bool ignoreCase)
      : needle_(needle),
        fold_(ignoreCase && HasLetterAtCharStart(needle)),
        pattern_(fold_ ? FoldText(needle) : std::string(needle)) {}

  // Offset of the first occurrence at or after from (itself a character
  // start), or kNotFound.
  std::size_t Find(std::string_view text, std::size_t from) {
    if (from > text.size() || text.size() - from < needle_.size()) {
      return kNotFound;
    }
    if (fold_) return FindFolded(text, from);
    const void* hit =
        memmem(text.data() + from, text.size() - from, needle_.data(), needle_.size());
    if (hit == nullptr) return kNotFound;
    const auto c = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t pos = from;
    while (pos < c) pos += CharLength(text, pos);
    if (pos == c) return c;
    // A hit inside a character: rare, but repeated memmem calls could then
    // cost needle length times text length; finish this search in one pass.
    return FindFolded(text, pos);
  }

 private:
  void BuildFailure() {
    if (!failure_.empty()) return;
    const std::size_t m = pattern_.size();
    failure_.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
      while (k > 0 && pattern_[i] != pattern_[k]) k = failure_[k - 1];
      if (pattern_[i] == pattern_[k]) ++k;
      failure_[i] = k;
    }
  }

  std::size_t FindFolded(std::string_view text, std::size_t from) {
    BuildFailure();
    const std::size_t m = pattern_.size();
    std::size_t walk = from;  // next character start at or after i
    std::size_t lag = from;   // character start walker for candidates
    std::size_t q = 0;        // bytes of the pattern matched so far
    for (std::size_t i = from; i < text.size(); ++i) {
      unsigned char b = ByteAt(text, i);
      if (i == walk) {
        walk += CharLength(text, i);
        if (fold_) b = FoldByte(b);
      }
      const char c = static_cast<char>(b);
      while (q > 0 && pattern_[q] != c) q = failure_[q - 1];
      if (pattern_[q] == c) ++q;
      if (q == m) {
        const std::size_t start = i + 1 - m;
        while (lag < start) lag += CharLength(text, lag);
        if (lag == start) return start;
        q = failure_[q - 1];
      }
    }
    return kNotFound;
  }

  std::string_view needle_;
  bool fold_;
  std::string pattern_;
  std::vector<std::size_t> failure_;
};

// 0-based offset where a search from the 1-based start begins.
std::size_t SearchBegin(std::int64_t start) {
  return start > 1 ? static_cast<std::size_t>(start - 1) : 0;
}

// Bytes of the escape sequence that starts with the ESC at i: a control
// sequence (ESC [, parameters, one final byte), a control string (ESC ],
// P, _, ^ or X up to BEL or ESC \, or to the end when it never ends), an
// ESC with intermediates and a final byte, or the ESC alone when what
// follows is no part of a sequence.
std::size_t EscapeLength(std::string_view text, std::size_t i) {
  const auto in = [&](std::size_t at, unsigned char low, unsigned char high) {
    return at < text.size() && ByteAt(text, at) >= low && ByteAt(text, at) <= high;
  };
  std::size_t j = i + 1;
  if (j >= text.size()) return 1;
  const unsigned char kind = ByteAt(text, j);
  if (kind == '[') {
    ++j;
    while (in(j, 0x20, 0x3F)) ++j;
    if (in(j, 0x40, 0x7E)) ++j;
    return j - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\a') return j + 1 - i;
      // ESC \ ends the string; any other ESC starts a sequence of its own.
      if (text[j] == '\x1b') return j + 1 < text.size() && text[j + 1] == '\\' ? j + 2 - i : j - i;
    }
    return j - i;
  }
  if (in(j, 0x20, 0x2F)) {
    while (in(j, 0x20, 0x2F)) ++j;
    if (in(j, 0x30, 0x7E)) ++j;
    return j - i;
  }
  if (in(j, 0x30, 0x7E)) return 2;
  return 1;
}

// Whether the four bytes at i are a C1 control (U+0080-U+009F), which
// GB18030 writes as 81 30 81 30 up to 81 30 84 31.
bool IsC1Control(std::string_view text, std::size_t i) {
  if (ByteAt(text, i) != 0x81 || ByteAt(text, i + 1) != 0x30) return false;
  const int index = (ByteAt(text, i + 2) - 0x81) * 10 + (ByteAt(text, i + 3) - 0x30);
  return index >= 0 && index < 32;
}

bool IsTrailByte(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

}  // namespace

std::int64_t TextLength(std::string_view text) {
  return static_cast<std::int64_t>(text.size());
}

std::string LeftText(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<std::size_t>(n)));
}

std::string RightText(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  if (n >= TextLength(text)) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<std::size_t>(n)));
}

std::string MidText(std::string_view text, std::int64_t start, std::int64_t n) {
  if (start < 1 || start > TextLength(text) || n <= 0) return {};
  return std::string(text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n)));
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
    const unsigned char b = ByteAt(text, i);
    if (b >= 'a' && b <= 'z') out[i] = static_cast<char>(b - ('a' - 'A'));
  }
  return out;
}

int CharCode(std::string_view text, std::int64_t position) {
  if (position < 1 || position > TextLength(text)) return 0;
  return static_cast<signed char>(text[static_cast<std::size_t>(position - 1)]);
}

std::string CharText(int code) {
  const auto byte = static_cast<char>(static_cast<unsigned>(code) & 0xFFu);
  if (byte == 0) return {};
  return std::string(1, byte);
}

std::int64_t FindText(std::string_view text, std::string_view needle, std::int64_t start,
                      bool ignoreCase) {
  if (start > TextLength(text)) return -1;
  const std::size_t from = SearchBegin(start);
  if (from >= text.size()) return -1;
  if (needle.empty()) return 1;
  Matcher matcher(needle, ignoreCase);
  const std::size_t hit = matcher.Find(text, from);
  return hit == kNotFound ? -1 : static_cast<std::int64_t>(hit) + 1;
}

std::string ReplaceText(std::string_view text, std::string_view old, std::string_view replacement,
                        std::int64_t start, std::int64_t count, bool caseSensitive) {
  if (text.empty() || old.empty() || count == 0 || start > TextLength(text)) {
    return std::string(text);
  }
  std::size_t pos = SearchBegin(start);
  Matcher matcher(old, !caseSensitive);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, pos));
  for (std::int64_t done = 0; count < 0 || done < count; ++done) {
    const std::size_t hit = matcher.Find(text, pos);
    if (hit == kNotFound) break;
    out.append(text.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + old.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string TextBetween(std::string_view text, std::string_view startMarker,
                        std::string_view endMarker, std::int64_t start, bool ignoreCase) {
  const std::string from = ReplaceText(startMarker, kQuoteMarker, "\"");
  const std::string to = ReplaceText(endMarker, kQuoteMarker, "\"");
  std::int64_t p = FindText(text, from, start, ignoreCase);
  if (p == -1) return {};
  p += TextLength(from);
  const std::int64_t q = FindText(text, to, p, ignoreCase);
  if (q == -1) return {};
  return MidText(text, p, q - p);
}

std::string ReplacePairs(std::string_view text, std::span<const TextPair> pairs, std::int64_t count,
                         std::int64_t start, bool caseSensitive) {
  std::string result(text);
  for (const TextPair& pair : pairs) {
    if (pair.old.empty()) continue;
    result = ReplaceText(result, pair.old, pair.replacement, start, count, caseSensitive);
  }
  return result;
}

std::string ReplacePairs(std::string_view text, std::initializer_list<TextPair> pairs,
                         std::int64_t count, std::int64_t start, bool caseSensitive) {
  return ReplacePairs(text, std::span<const TextPair>(pairs.begin(), pairs.size()), count, start,
                      caseSensitive);
}

std::size_t CharacterLength(std::string_view text, std::size_t offset) {
  return offset < text.size() ? CharLength(text, offset) : 0;
}

std::string TrimText(std::string_view text) {
  // Blanks are whole characters, so walking by characters from the front
  // finds both ends without ever reading a second byte as a blank.
  auto blankAt = [&](std::size_t i) -> std::size_t {
    if (text[i] == ' ') return 1;
    if (ByteAt(text, i) == 0xA1 && i + 1 < text.size() && ByteAt(text, i + 1) == 0xA1) {
      return 2;
    }
    return 0;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t blank = blankAt(begin);
    if (blank == 0) break;
    begin += blank;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t length = CharLength(text, i);
    if (blankAt(i) == 0) end = i + length;
    i += length;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> members;
  if (text.empty()) return members;
  if (separator.empty()) {
    members.emplace_back(text);
    return members;
  }
  Matcher matcher(separator, false);
  std::size_t pos = 0;
  for (std::size_t hit; (hit = matcher.Find(text, pos)) != kNotFound;
       pos = hit + separator.size()) {
    members.emplace_back(text.substr(pos, hit - pos));
  }
  if (pos < text.size()) members.emplace_back(text.substr(pos));
  return members;
}

std::string ShowableText(std::string_view text, std::size_t maxBytes) {
  constexpr std::string_view kCutMark = "...";
  const std::size_t room = maxBytes >= kCutMark.size() ? maxBytes - kCutMark.size() : maxBytes;
  std::string out;
  // The longest prefix of out, at a character boundary, that leaves room for
  // the cut mark.
  std::size_t fits = 0;
  const auto put = [&](std::string_view piece) {
    out += piece;
    if (out.size() <= room) fits = out.size();
  };
  for (std::size_t i = 0; i < text.size() && out.size() <= maxBytes;) {
    const unsigned char b = ByteAt(text, i);
    if (b == 0x1B) {
      i += EscapeLength(text, i);
    } else if (b == '\r' || b == '\n' || b == '\t') {
      put(" ");
      i += b == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (b < 0x20 || b == 0x7F) {
      ++i;
    } else if (b < 0x80) {
      put(text.substr(i, 1));
      ++i;
    } else if (CharacterLength(text, i) == 4) {
      if (!IsC1Control(text, i)) put(text.substr(i, 4));
      i += 4;
    } else if (b >= 0x81 && b <= 0xFE && i + 1 < text.size() && IsTrailByte(ByteAt(text, i + 1))) {
      put(text.substr(i, 2));
      i += 2;
    } else {
      // Not a character: a control byte after it must not hide inside it.
      put("?");
      ++i;
    }
  }
  if (out.size() > maxBytes) {
    out.resize(fits);
    if (maxBytes >= kCutMark.size()) out += kCutMark;
  }
  return out;
}

}  // namespace pelorin
