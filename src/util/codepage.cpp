#include "util/codepage.h"

#include <bit>
#include <cstring>
#include <memory>

#include "platform/iconv_converter.h"

namespace pelorin {

namespace {

constexpr const char* kWideEncoding =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// U+FFFD in each encoding, and the '?' that stands for a lone surrogate.
constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";
constexpr std::string_view kGb18030Replacement = "\x84\x31\xA4\x37";
constexpr char16_t kWideReplacement = 0xFFFD;

const char* EncodingOf(int codePage) {
  switch (codePage) {
    case kCodePageSystem:
    case kCodePageGb18030:
      return "GB18030";
    case kCodePageUtf8:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// Converters are kept per thread: opening one loads tables, converting is
// cheap, and iconv descriptors must not be shared between threads.
platform::IconvConverter& ConverterFor(const char* to, const char* from) {
  struct Entry {
    const char* to;
    const char* from;
    std::unique_ptr<platform::IconvConverter> converter;
  };
  thread_local Entry cache[8];
  thread_local std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i) {
    if (std::strcmp(cache[i].to, to) == 0 && std::strcmp(cache[i].from, from) == 0) {
      return *cache[i].converter;
    }
  }
  // Only a handful of pairs exist (three encodings); reuse the last slot if
  // that ever changes.
  Entry& entry = cache[used < std::size(cache) ? used++ : std::size(cache) - 1];
  entry = Entry{to, from, std::make_unique<platform::IconvConverter>(to, from)};
  return *entry.converter;
}

std::string_view UpToZero(std::string_view bytes) {
  return bytes.substr(0, bytes.find('\0'));
}

int HexValue(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;  // a missing digit counts as 0
  const char c = text[i];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -2;
}

}  // namespace

std::string PercentEncode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' ||
                       keep.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text, bool recode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int d1 = HexValue(text, ++i);
    const int d2 = HexValue(text, ++i);
    // Modulo 256 of a value that may be negative: its low 8 bits.
    const auto byte = static_cast<unsigned char>(16 * d1 + d2);
    if (byte != 0) out.push_back(static_cast<char>(byte));
  }
  return recode ? RecodeUtf8Text(out) : out;
}

std::string RecodeUtf8Text(std::string_view text) {
  return WideToText(TextToWide(text, kCodePageUtf8), kCodePageGb18030);
}

std::u16string TextToWide(std::string_view text, int codePage) {
  const char* from = EncodingOf(codePage);
  if (from == nullptr) return {};
  char replacement[sizeof kWideReplacement];
  std::memcpy(replacement, &kWideReplacement, sizeof replacement);
  const std::string bytes =
      ConverterFor(kWideEncoding, from)
          .Convert(UpToZero(text), std::string_view(replacement, sizeof replacement));
  std::u16string wide(bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
  return wide;
}

std::string WideToText(std::u16string_view wide, int codePage) {
  const char* to = EncodingOf(codePage);
  if (to == nullptr) return {};
  wide = wide.substr(0, wide.find(u'\0'));
  const std::string_view bytes(reinterpret_cast<const char*>(wide.data()),
                               wide.size() * sizeof(char16_t));
  return ConverterFor(to, kWideEncoding).Convert(bytes, "?", sizeof(char16_t));
}

std::string TextToUtf8(std::string_view text) {
  return ConverterFor("UTF-8", "GB18030").Convert(UpToZero(text), kUtf8Replacement);
}

std::string Utf8ToText(std::string_view utf8) {
  return ConverterFor("GB18030", "UTF-8").Convert(UpToZero(utf8), kGb18030Replacement);
}

}  // namespace pelorin
