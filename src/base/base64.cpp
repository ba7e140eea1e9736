/*
 * Encodes bytes as standard Base64 and decodes it the forgiving way, each in one pass. Encoding
 * packs three bytes into a 24-bit group and writes its four 6-bit slices as digits, padding a
 * short tail with "=". Decoding shifts six bits per digit into a group, flushes three bytes at
 * every fourth digit, and then settles the leftover digits against the padding it counted.
 */
#include "base/base64.h"

#include <cstdint>

namespace pelorin {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byteAt = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  // Whole three-byte groups: "Man" gives group 0x4D616E, whose 6-bit slices 19, 22, 5 and 46 are
  // "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes are left over and fill the top of a group: one byte gives two digits and
  // "==", two bytes give three digits and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = byteAt(i) << 16;
    if (rest == 2) group |= byteAt(i + 1) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64DecodeForgiving(std::string_view text, std::string& bytes) {
  const auto valueOf = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  std::size_t digits = 0;   // base64 characters read
  std::size_t padding = 0;  // "=" read, all of them after the digits
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = valueOf(c);
    // A digit after any "=" fails, so padding can only close the text.
    if (value < 0 || padding > 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++digits % 4 == 0) {
      bytes += static_cast<char>((group >> 16) & 0xFF);
      bytes += static_cast<char>((group >> 8) & 0xFF);
      bytes += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  const std::size_t rest = digits % 4;
  // Padding, when written, fills the last group exactly.
  if (rest == 1 || (padding > 0 && (rest == 0 || rest + padding != 4))) return false;
  // Two leftover digits hold 12 bits, whose top 8 are a byte (shift by 4). Three digits hold 18
  // bits, giving two bytes (shifts by 10 and 2); the low bits that are dropped are not checked.
  if (rest == 2) {
    bytes += static_cast<char>((group >> 4) & 0xFF);
  } else if (rest == 3) {
    bytes += static_cast<char>((group >> 10) & 0xFF);
    bytes += static_cast<char>((group >> 2) & 0xFF);
  }
  return true;
}

}  // namespace pelorin
