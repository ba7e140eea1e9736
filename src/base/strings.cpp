/*
 * Byte-level text helpers: case folding and comparison of ASCII letters only, trimming by a set of
 * bytes, replacement without overlap, percent decoding and markup escaping. EqualsNoCase and
 * StartsWithNoCase build on LowerAscii, and DecodePercentEscapes builds on HexDigitValue.
 */
#include "base/strings.h"

namespace pelorin {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBytes(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  // Text that is empty or made only of blanks gives the empty view.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // Without this, an empty `from` would match at the same place each time and the loop would never
  // advance.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // Each search resumes after the match just replaced, so "aaa" with from "aa" and to "b" gives
  // "ba".
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text.substr(start));
  return out;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder also gets the "/", so JoinPath("", "a") is "/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodePercentEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The escape needs two hex digits after "%": "%41" becomes "A", while "%4" at the end or "%zz"
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void AppendMarkupEscaped(std::string& out, std::string_view text) {
  // Only these four bytes are rewritten; any other byte, "'" included, is copied as it is.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace pelorin
