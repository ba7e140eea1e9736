#include "util/codepage.h"

#include <bit>
#include <cstring>
#include <memory>

#include "platform/iconv_converter.h"

namespace pelorin {

namespace {

constexpr const char* kWideEncoding =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// U+FFFD in GB18030.
constexpr std::string_view kGb18030Replacement = "\x84\x31\xA4\x37";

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

// Code points as iconv's native UTF-32.
constexpr const char* kPointEncoding =
    std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

// Characters on which the system's converter and GB18030 disagree. The
// converter holds no code for 24 private-use characters (it would turn them
// into U+FFFD); GB18030 codes them as below. For six of them GB18030 uses the
// two-byte codes that the converter reads as the supplementary ideographs
// U+20087, U+20089, U+200CC, U+215D7, U+2298F and U+241FE, which GB18030
// codes with four bytes instead; those six move with them.
struct Gb18030Override {
  char32_t point;
  std::string_view bytes;
};
constexpr Gb18030Override kGb18030Overrides[] = {
    {0xE78D, "\x84\x31\x82\x36"},  {0xE78E, "\x84\x31\x82\x38"},  {0xE78F, "\x84\x31\x82\x37"},
    {0xE790, "\x84\x31\x82\x39"},  {0xE791, "\x84\x31\x83\x30"},  {0xE792, "\x84\x31\x83\x31"},
    {0xE793, "\x84\x31\x83\x32"},  {0xE794, "\x84\x31\x83\x33"},  {0xE795, "\x84\x31\x83\x34"},
    {0xE796, "\x84\x31\x83\x35"},  {0xE81E, "\x82\x35\x90\x37"},  {0xE826, "\x82\x35\x90\x38"},
    {0xE82B, "\x82\x35\x90\x39"},  {0xE82C, "\x82\x35\x91\x30"},  {0xE832, "\x82\x35\x91\x31"},
    {0xE843, "\x82\x35\x91\x32"},  {0xE854, "\x82\x35\x91\x33"},  {0xE864, "\x82\x35\x91\x34"},
    {0xE816, "\xFE\x51"},          {0xE817, "\xFE\x52"},          {0xE818, "\xFE\x53"},
    {0xE831, "\xFE\x6C"},          {0xE83B, "\xFE\x76"},          {0xE855, "\xFE\x91"},
    {0x20087, "\x95\x32\x90\x31"}, {0x20089, "\x95\x32\x90\x33"}, {0x200CC, "\x95\x32\x97\x30"},
    {0x215D7, "\x95\x36\xB9\x37"}, {0x2298F, "\x96\x30\xBA\x35"}, {0x241FE, "\x96\x35\xB6\x30"},
};

// The override of a code point, or nullptr.
const Gb18030Override* OverrideOf(char32_t point) {
  for (const Gb18030Override& o : kGb18030Overrides) {
    if (o.point == point) return &o;
  }
  return nullptr;
}

// The override whose bytes start text at i, or nullptr.
const Gb18030Override* OverrideAt(std::string_view text, std::size_t i, std::size_t length) {
  const std::string_view c = text.substr(i, length);
  for (const Gb18030Override& o : kGb18030Overrides) {
    if (o.bytes == c) return &o;
  }
  return nullptr;
}

// Length of the GB18030 character that starts at i (1, 2 or 4; 1 for a byte
// that starts none).
std::size_t Gb18030Length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x81 || b == 0xFF || i + 1 >= text.size()) return 1;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second >= 0x30 && second <= 0x39) return i + 3 < text.size() ? 4 : 1;
  return 2;
}

// bytes in encoding `from` as code points. An invalid sequence becomes
// replacement, skipping `unit` bytes.
std::u32string ToPoints(std::string_view bytes, const char* from, std::size_t unit,
                        char32_t replacement = 0xFFFD) {
  char r[sizeof(char32_t)];
  std::memcpy(r, &replacement, sizeof r);
  const std::string out =
      ConverterFor(kPointEncoding, from).Convert(bytes, std::string_view(r, sizeof r), unit);
  std::u32string points(out.size() / sizeof(char32_t), U'\0');
  std::memcpy(points.data(), out.data(), points.size() * sizeof(char32_t));
  return points;
}

// Code points in encoding `to` (UTF-8 or UTF-16, which hold every one).
std::string FromPoints(std::u32string_view points, const char* to) {
  const std::string_view bytes(reinterpret_cast<const char*>(points.data()),
                               points.size() * sizeof(char32_t));
  return ConverterFor(to, kPointEncoding).Convert(bytes, "?", sizeof(char32_t));
}

// Code points as GB18030; every code point but a surrogate has a code.
std::string EncodeGb18030(std::u32string_view points) {
  std::string out;
  std::size_t runStart = 0;
  auto flush = [&](std::size_t end) {
    if (end == runStart) return;
    const std::u32string_view run = points.substr(runStart, end - runStart);
    const std::string_view bytes(reinterpret_cast<const char*>(run.data()),
                                 run.size() * sizeof(char32_t));
    out += ConverterFor("GB18030", kPointEncoding)
               .Convert(bytes, kGb18030Replacement, sizeof(char32_t));
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Gb18030Override* o = OverrideOf(points[i]);
    if (o == nullptr) continue;
    flush(i);
    out += o->bytes;
    runStart = i + 1;
  }
  flush(points.size());
  return out;
}

// GB18030 bytes as code points; a byte that starts no character becomes
// U+FFFD.
std::u32string DecodeGb18030(std::string_view text) {
  std::u32string out;
  std::size_t runStart = 0;
  auto flush = [&](std::size_t end) {
    if (end > runStart) out += ToPoints(text.substr(runStart, end - runStart), "GB18030", 1);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Gb18030Length(text, i);
    const Gb18030Override* o = length > 1 ? OverrideAt(text, i, length) : nullptr;
    if (o != nullptr) {
      flush(i);
      out += o->point;
      runStart = i + length;
    }
    i += length;
  }
  flush(text.size());
  return out;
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
  const std::u32string points = from == std::string_view("GB18030")
                                    ? DecodeGb18030(UpToZero(text))
                                    : ToPoints(UpToZero(text), from, 1);
  const std::string bytes = FromPoints(points, kWideEncoding);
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
  // A lone surrogate becomes '?'.
  const std::u32string points = ToPoints(bytes, kWideEncoding, sizeof(char16_t), U'?');
  return to == std::string_view("GB18030") ? EncodeGb18030(points) : FromPoints(points, to);
}

std::string TextToUtf8(std::string_view text) {
  return FromPoints(DecodeGb18030(UpToZero(text)), "UTF-8");
}

std::string Utf8ToText(std::string_view utf8) {
  return EncodeGb18030(ToPoints(UpToZero(utf8), "UTF-8", 1));
}

std::size_t FirstNonUtf8Byte(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (i + length > bytes.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char t = static_cast<unsigned char>(bytes[i + k]);
      if (t < (k == 1 ? low : 0x80) || t > (k == 1 ? high : 0xBF)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace pelorin
