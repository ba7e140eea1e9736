// The text routines against plain reference versions written for clarity,
// character by character: search, replace, split, trim, cut, upper case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/text.h"

using namespace pelorin;
using fuzz::Check;

namespace {

// Accepts only the bytes '0' to '9'; it serves as the second and fourth byte of a four-byte
// character in RefCharLen.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLead(char c) {
  return static_cast<unsigned char>(c) >= 0x81 && static_cast<unsigned char>(c) <= 0xFE;
}

// Gives the byte length of the character starting at i. A byte below 0x80, or the text's last
// byte, counts as one. Lead, digit, lead, digit counts as four. Any other high byte starts a
// two-byte character, so "\x81" "0" "\x81" "0" gives 4 and "\x81" "A" gives 2.
std::size_t RefCharLen(std::string_view t, std::size_t i) {
  if (static_cast<unsigned char>(t[i]) < 0x80 || i + 1 >= t.size()) return 1;
  // The check i + 3 < t.size() makes sure all four bytes exist before they are read.
  if (IsLead(t[i]) && i + 3 < t.size() && IsDigit(t[i + 1]) && IsLead(t[i + 2]) &&
      IsDigit(t[i + 3]))
    return 4;
  return 2;
}

std::vector<std::string> Characters(std::string_view t) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t n = RefCharLen(t, i);
    out.emplace_back(t.substr(i, n));
    i += n;
  }
  return out;
}

bool IsAscii(std::string_view t) {
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns the 1-based position of the first match, or -1 when there is none. Candidates start only
// at character boundaries, so a needle matching the second byte of a two-byte character is not
// found. For text "ab" and needle "b", p reaches 1 and the result is 2.
std::int64_t RefFind(std::string_view text, std::string_view needle, bool ignoreCase) {
  // An empty needle is found at position 1, unless the text is empty too.
  if (needle.empty()) return text.empty() ? -1 : 1;
  for (std::size_t p = 0; p < text.size(); p += RefCharLen(text, p)) {
    // Once the rest of the text is shorter than the needle, no later start can match.
    if (p + needle.size() > text.size()) break;
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k)
      match = ignoreCase ? Lower(text[p + k]) == Lower(needle[k]) : text[p + k] == needle[k];
    if (match) return static_cast<std::int64_t>(p) + 1;
  }
  return -1;
}

// Replaces at character boundaries, left to right, and never rescans the inserted text. A negative
// count means no limit. For text "aaa", old "a", repl "b" and count 1, the result is "baa".
std::string RefReplace(std::string_view text, std::string_view old, std::string_view repl,
                       std::int64_t count) {
  if (text.empty() || old.empty()) return std::string(text);
  std::string out;
  std::int64_t done = 0;
  for (std::size_t p = 0; p < text.size();) {
    if ((count < 0 || done < count) && text.substr(p, old.size()) == old) {
      out += repl;
      p += old.size();
      ++done;
    } else {
      std::size_t n = RefCharLen(text, p);
      out += text.substr(p, n);
      p += n;
    }
  }
  return out;
}

// Pieces start and end at character boundaries. Empty pieces at the front and in the middle are
// kept, but a trailing empty one is not. For "a,,b," split on ",", the result is [a][][b].
std::vector<std::string> RefSplit(std::string_view text, std::string_view sep) {
  if (text.empty()) return {};
  if (sep.empty()) return {std::string(text)};
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t p = 0; p < text.size();) {
    if (text.substr(p, sep.size()) == sep) {
      out.push_back(piece);
      piece.clear();
      p += sep.size();
    } else {
      std::size_t n = RefCharLen(text, p);
      piece += text.substr(p, n);
      p += n;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

std::string RefTrim(std::string_view text) {
  std::vector<std::string> chars = Characters(text);
  // Only the single space and the two-byte character A1 A1 count as blank.
  auto blank = [](const std::string& c) { return c == " " || c == "\xA1\xA1"; };
  std::size_t b = 0, e = chars.size();
  while (b < e && blank(chars[b])) ++b;
  while (e > b && blank(chars[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += chars[i];
  return out;
}

std::string RefUpper(std::string_view text) {
  std::string out;
  for (std::string c : Characters(text)) {
    // Only single-byte ASCII letters change; bytes inside longer characters stay as they are.
    if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<char>(c[0] - 'a' + 'A');
    out += c;
  }
  return out;
}

// Brackets keep empty pieces visible, so [a] and [a][] compare unequal.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += "[" + p + "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  // Texts hold no zero bytes.
  std::vector<std::string> args = fuzz::Pieces(data + 1, size - 1, '\x01', 3);
  for (auto& a : args) std::erase(a, '\0');
  // Missing arguments become empty strings, so all three references stay valid.
  args.resize(3);
  const std::string& text = args[0];
  const std::string& needle = args[1];
  const std::string& repl = args[2];
  // The top six bits give n from -8 to 55; for example, flags 0x0C gives 3 - 8 = -5.
  const std::int64_t n = static_cast<std::int64_t>(flags >> 2) - 8;

  for (std::size_t p = 0; p < text.size(); p += RefCharLen(text, p))
    Check(CharacterLength(text, p) == RefCharLen(text, p), "CharacterLength", text.substr(p, 4));

  std::int64_t want = RefFind(text, needle, false);
  Check(FindText(text, needle) == want, "FindText", needle, text);
  // The case-blind search is checked only on ASCII, the only range Lower folds.
  if (IsAscii(text) && IsAscii(needle)) {
    want = RefFind(text, needle, true);
    Check(FindText(text, needle, 1, true) == want, "FindText ignoring case", needle, text);
  }

  // The low two bits give a count of 0, 1 or 2, and 3 selects kNoLimit.
  const std::int64_t count = (flags & 3) == 3 ? kNoLimit : flags & 3;
  std::string replaced = ReplaceText(text, needle, repl, 1, count, true);
  std::string expected = RefReplace(text, needle, repl, count);
  Check(replaced == expected, "ReplaceText", replaced, expected);

  std::string split = Joined(SplitText(text, needle));
  std::string expectedSplit = Joined(RefSplit(text, needle));
  Check(split == expectedSplit, "SplitText", split, expectedSplit);

  Check(TrimText(text) == RefTrim(text), "TrimText", TrimText(text), RefTrim(text));
  Check(UpperText(text) == RefUpper(text), "UpperText", UpperText(text), RefUpper(text));

  const std::int64_t length = static_cast<std::int64_t>(text.size());
  // The cut counts bytes, not characters.
  std::string left = n <= 0 ? "" : text.substr(0, static_cast<std::size_t>(std::min(n, length)));
  Check(LeftText(text, n) == left, "LeftText", LeftText(text, n), left);
  std::string right =
      n <= 0 ? "" : text.substr(text.size() - static_cast<std::size_t>(std::min(n, length)));
  Check(RightText(text, n) == right, "RightText", RightText(text, n), right);
  // The needle's length sets start. For text "hello", needle "abc" and n 3, start is 2 and the
  // expected result is "ell"; substr clips at the text's end.
  const std::int64_t start = static_cast<std::int64_t>(needle.size()) - 1;
  std::string mid =
      start < 1 || start > length || n <= 0
          ? ""
          : text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(n));
  Check(MidText(text, start, n) == mid, "MidText", MidText(text, start, n), mid);
  return 0;
}
