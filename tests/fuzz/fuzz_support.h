// Helpers shared by the fuzz targets: cutting one input into several
// arguments, and failing loudly with the values that broke an invariant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::fuzz {

// The input cut at every `separator` byte, at most `max` pieces (the last
// one keeps the rest).
inline std::vector<std::string> Pieces(const std::uint8_t* data, std::size_t size, char separator,
                                       std::size_t max) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == separator && out.size() < max) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Bytes as C escapes, for the report of a broken invariant.
inline std::string Shown(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

// Reports what went wrong and aborts, which makes libFuzzer keep the input.
[[noreturn]] inline void Fail(const char* invariant, std::string_view got = {},
                              std::string_view want = {}) {
  std::fprintf(stderr, "broken invariant: %s\n  got:  %s\n  want: %s\n", invariant,
               Shown(got).c_str(), Shown(want).c_str());
  std::abort();
}

inline void Check(bool ok, const char* invariant, std::string_view got = {},
                  std::string_view want = {}) {
  if (!ok) Fail(invariant, got, want);
}

}  // namespace pelorin::fuzz
