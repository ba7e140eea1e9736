// The character-set converter over the system's code-page routines
// (MultiByteToWideChar, WideCharToMultiByte), under the iconv names the
// portable code uses: "GB18030" is code page 54936, "UTF-8" 65001,
// "UTF-16LE" the system's own wide strings, "UTF-32LE" code points.
//
// Where the system lacks code page 54936 (Wine), GB18030 falls back to code
// page 936, which has the same bytes for every character it holds; other
// characters then become the replacement.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/iconv_converter.h"

namespace pelorin::platform {
namespace {

constexpr UINT kWide = 1200;     // UTF-16LE: no conversion needed
constexpr UINT kPoints = 12000;  // UTF-32LE: code points, converted here
constexpr UINT kUnknown = 0;

UINT CodePageOf(const char* name) {
  const std::string_view n = name;
  if (n == "UTF-16LE") return kWide;
  if (n == "UTF-32LE") return kPoints;
  if (n == "UTF-8") return CP_UTF8;
  if (n == "GB18030") return IsValidCodePage(54936) ? 54936 : 936;
  if (n == "GBK" || n == "CP936") return 936;
  return kUnknown;
}

// The converter's handle holds its two code pages, target in the high half;
// null when one is unknown. Nothing is allocated.
void* Pack(UINT to, UINT from) {
  if (to == kUnknown || from == kUnknown) return nullptr;
  return reinterpret_cast<void*>((static_cast<std::uintptr_t>(to) << 32) | from);
}

UINT TargetOf(const void* handle) {
  return static_cast<UINT>(reinterpret_cast<std::uintptr_t>(handle) >> 32);
}

UINT SourceOf(const void* handle) {
  return static_cast<UINT>(reinterpret_cast<std::uintptr_t>(handle) & 0xFFFFFFFFu);
}

// Code points (UTF-32LE) to UTF-16; a value that is no character becomes
// U+FFFD, and so do trailing bytes short of a whole code point.
std::u16string PointsToWide(std::string_view input) {
  std::u16string wide;
  wide.reserve(input.size() / 4);
  for (std::size_t i = 0; i < input.size(); i += 4) {
    if (input.size() - i < 4) {
      wide.push_back(u'\uFFFD');
      break;
    }
    std::uint32_t c = 0;
    std::memcpy(&c, input.data() + i, 4);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(c));
    }
  }
  return wide;
}

// UTF-16 to code points (UTF-32LE); a lone surrogate becomes U+FFFD.
std::string WideToPoints(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size() * 4);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char bytes[4];
    std::memcpy(bytes, &c, 4);
    out.append(bytes, 4);
  }
  return out;
}

std::u16string ToWide(std::string_view input, UINT from, std::string_view wideReplacement) {
  if (from == kPoints) return PointsToWide(input);
  std::u16string wide;
  if (from == kWide) {
    wide.resize(input.size() / 2);
    std::memcpy(wide.data(), input.data(), wide.size() * 2);
    if (input.size() % 2 != 0 && wideReplacement.size() == 2) {
      char16_t r;
      std::memcpy(&r, wideReplacement.data(), 2);
      wide.push_back(r);
    }
    return wide;
  }
  if (input.empty()) return wide;
  const int size = static_cast<int>(input.size());
  const int n = MultiByteToWideChar(from, 0, input.data(), size, nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(from, 0, input.data(), size, reinterpret_cast<wchar_t*>(wide.data()), n);
  return wide;
}

std::string FromWide(std::u16string_view wide, UINT to) {
  if (to == kPoints) return WideToPoints(wide);
  if (to == kWide) {
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  }
  std::string out;
  if (wide.empty()) return out;
  const auto* data = reinterpret_cast<const wchar_t*>(wide.data());
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(to, 0, data, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(to, 0, data, size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

IconvConverter::IconvConverter(const char* toEncoding, const char* fromEncoding)
    : handle_(Pack(CodePageOf(toEncoding), CodePageOf(fromEncoding))) {}

IconvConverter::~IconvConverter() = default;

IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
  handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

bool IconvConverter::IsOpen() const {
  return handle_ != nullptr;
}

// Invalid input becomes U+FFFD on the way in (the system's rule); a character
// the target lacks becomes the target's default character. inputUnit is not
// needed: the system resynchronises by itself.
std::string IconvConverter::Convert(std::string_view input, std::string_view replacement,
                                    std::size_t /*inputUnit*/) {
  if (!IsOpen()) return {};
  const UINT to = TargetOf(handle_);
  const std::string_view wideReplacement = to == kWide ? replacement : std::string_view();
  return FromWide(ToWide(input, SourceOf(handle_), wideReplacement), to);
}

}  // namespace pelorin::platform
