// Wildcard patterns of folder listings; the same on every system.
#include "platform/shell.h"

namespace pelorin::platform {
namespace {

bool IsAsciiLetter(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

bool SameByte(unsigned char a, unsigned char b) {
  return a == b || (IsAsciiLetter(a) && IsAsciiLetter(b) && (a | 0x20) == (b | 0x20));
}

// Bytes of the character (UTF-8 sequence) that starts at name[i]: the byte
// and the continuation bytes after it.
std::size_t CharLength(std::string_view name, std::size_t i) {
  std::size_t n = 1;
  while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || pattern == "*.*") return true;
  std::size_t p = 0;
  std::size_t n = 0;
  // Where the last "*" was and the name position it is tried against; on a
  // mismatch the star takes one more character and the rest is tried again.
  std::size_t starP = std::string_view::npos;
  std::size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharLength(name, n);
    } else if (p < pattern.size() && SameByte(static_cast<unsigned char>(pattern[p]),
                                              static_cast<unsigned char>(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      starN += CharLength(name, starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace pelorin::platform
