#include "util/codepage.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/iconv_converter.h"
#include "platform/memory.h"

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

// The override of a code point, or nullptr. Every point is asked, so the
// table is searched only for points in its two ranges.
const Gb18030Override* OverrideOf(char32_t point) {
  if ((point < 0xE78D || point > 0xE864) && (point < 0x20087 || point > 0x241FE)) return nullptr;
  for (const Gb18030Override& o : kGb18030Overrides) {
    if (o.point == point) return &o;
  }
  return nullptr;
}

// The override whose bytes start text at i, or nullptr. Every character is
// asked, so the table is searched only for the first bytes it has.
const Gb18030Override* OverrideAt(std::string_view text, std::size_t i, std::size_t length) {
  switch (static_cast<unsigned char>(text[i])) {
    case 0x82:
    case 0x84:
    case 0x95:
    case 0x96:
    case 0xFE:
      break;
    default:
      return nullptr;
  }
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

// Long texts are converted piece by piece, so that the code points between
// the two encodings (four bytes each) stay a small buffer instead of four
// times the text, and pieces of ASCII alone, which both encodings write
// alike, are copied as they are. A piece ends where the converter is between
// characters whatever came before: see the callers.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// The tables are filled from the system's converter. Where that converter
// may lack code points of GB18030 (Windows without code page 54936, as
// under Wine), long texts take the piecewise path of short ones instead, so
// a text converts the same whatever its length.
#ifdef _WIN32
constexpr bool kTablesAllowed = false;
#else
constexpr bool kTablesAllowed = true;
#endif

// The first byte at or after from that is not ASCII, or bytes.size();
// eight bytes at a time while there are eight.
std::size_t SkipAscii(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

bool IsAscii(std::string_view bytes) {
  return SkipAscii(bytes, 0) == bytes.size();
}

// The characters of GB18030 as tables, for converting long texts at the
// speed of a lookup. Built once, from the converter and the overrides above
// (EncodeGb18030 and DecodeGb18030), and holding only what those say both
// ways, so that a piece converted through them comes out as it would without
// them; a piece holding anything they do not know goes the slow way.
// Supplementary characters follow the rule of GB18030's four-byte codes.
struct Gb18030Tables {
  // The code of each character of the BMP, its bytes as one number (big end
  // first); 0 where there is none (the surrogates) or no known one.
  std::vector<std::uint32_t> codeOf = std::vector<std::uint32_t>(0x10000);
  // The character of each two-byte code, at (lead - 0x81) * 191 + trail -
  // 0x40; 0 where unknown.
  std::vector<char32_t> ofTwo = std::vector<char32_t>(126 * 191);
  // The character of each four-byte code from 81 30 81 30 to 84 31 A4 39, at
  // its number in that range; 0 where unknown.
  std::vector<char32_t> ofFour = std::vector<char32_t>(39420);
};

constexpr std::uint32_t kFourByteBmpEnd = 39420;

// The number of a four-byte code in its range (leads from `first`).
std::uint32_t FourByteNumber(const unsigned char* b, unsigned char first) {
  return ((static_cast<std::uint32_t>(b[0] - first) * 10 + (b[1] - 0x30)) * 126 + (b[2] - 0x81)) *
             10 +
         (b[3] - 0x30);
}

const Gb18030Tables& Tables() {
  static const Gb18030Tables tables = [] {
    Gb18030Tables t;
    std::u32string points;
    for (char32_t c = 1; c < 0x10000; ++c) {
      if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
    }
    const std::string codes = EncodeGb18030(points);
    const std::u32string back = DecodeGb18030(codes);
    if (back.size() != points.size()) return t;  // not one code a character: no tables
    std::size_t at = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      const std::size_t length = Gb18030Length(codes, at);
      const auto* b = reinterpret_cast<const unsigned char*>(codes.data() + at);
      at += length;
      std::uint32_t code = 0;
      for (std::size_t j = 0; j < length; ++j) code = (code << 8) | b[j];
      const char32_t c = points[k];
      // The replacement stands for a character without a code.
      if (length == 4 && code == 0x8431A437 && c != 0xFFFD) continue;
      t.codeOf[c] = code;
      if (back[k] != c) continue;  // read back as another character
      if (length == 2) t.ofTwo[(b[0] - 0x81) * 191 + (b[1] - 0x40)] = c;
      if (length == 4 && b[0] <= 0x84) t.ofFour[FourByteNumber(b, 0x81)] = c;
    }
    return t;
  }();
  return tables;
}

// Appends the UTF-8 form of code point c at o; returns the end.
char* PutUtf8(char* o, char32_t c) {
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xC0 | (c >> 6));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (c >> 12));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (c >> 18));
    *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

// The code point of the well-formed UTF-8 character at piece[i] (not ASCII),
// its length in length; 0 when the bytes there are not one.
char32_t ReadUtf8(std::string_view piece, std::size_t i, std::size_t& length) {
  const auto* b = reinterpret_cast<const unsigned char*>(piece.data() + i);
  const std::size_t left = piece.size() - i;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t c = 0;
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    length = 2;
    c = b[0] & 0x1F;
  } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
    length = 3;
    c = b[0] & 0x0F;
    if (b[0] == 0xE0) low = 0xA0;   // overlong
    if (b[0] == 0xED) high = 0x9F;  // surrogates
  } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
    length = 4;
    c = b[0] & 0x07;
    if (b[0] == 0xF0) low = 0x90;   // overlong
    if (b[0] == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (length > left) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (b[k] < (k == 1 ? low : 0x80) || b[k] > (k == 1 ? high : 0xBF)) return 0;
    c = (c << 6) | (b[k] & 0x3F);
  }
  return c;
}

// Appends the GB18030 form of a piece of UTF-8 to out through the tables;
// false (out as it was) when the piece holds anything but well-formed UTF-8
// of characters they know.
bool AppendUtf8AsGb18030(std::string_view piece, std::string& out) {
  const Gb18030Tables& t = Tables();
  // No character takes more than twice its UTF-8 bytes.
  thread_local std::string buffer;
  buffer.resize(2 * piece.size() + 4);
  char* o = buffer.data();
  for (std::size_t i = 0; i < piece.size();) {
    if (static_cast<unsigned char>(piece[i]) < 0x80) {
      const std::size_t end = SkipAscii(piece, i);
      std::memcpy(o, piece.data() + i, end - i);
      o += end - i;
      i = end;
      continue;
    }
    std::size_t length = 0;
    const char32_t c = ReadUtf8(piece, i, length);
    if (c == 0) return false;
    i += length;
    if (c < 0x10000) {
      const std::uint32_t code = t.codeOf[c];
      if (code == 0) return false;
      if (code > 0xFFFF) {
        *o++ = static_cast<char>(code >> 24);
        *o++ = static_cast<char>(code >> 16);
      }
      *o++ = static_cast<char>(code >> 8);
      *o++ = static_cast<char>(code);
      continue;
    }
    std::uint32_t n = c - 0x10000;
    o[3] = static_cast<char>(0x30 + n % 10);
    n /= 10;
    o[2] = static_cast<char>(0x81 + n % 126);
    n /= 126;
    o[1] = static_cast<char>(0x30 + n % 10);
    o[0] = static_cast<char>(0x90 + n / 10);
    o += 4;
  }
  out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
  return true;
}

// Appends the UTF-8 form of a piece of GB18030 to out through the tables;
// false (out as it was) when the piece holds a byte or code they do not know.
bool AppendGb18030AsUtf8(std::string_view piece, std::string& out) {
  const Gb18030Tables& t = Tables();
  // No character takes more than one and a half times its bytes in UTF-8.
  thread_local std::string buffer;
  buffer.resize(piece.size() + piece.size() / 2 + 4);
  char* o = buffer.data();
  const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
  for (std::size_t i = 0; i < piece.size();) {
    if (b[i] < 0x80) {
      const std::size_t end = SkipAscii(piece, i);
      std::memcpy(o, piece.data() + i, end - i);
      o += end - i;
      i = end;
      continue;
    }
    if (b[i] == 0x80 || b[i] == 0xFF || i + 1 >= piece.size()) return false;
    char32_t c = 0;
    if (b[i + 1] >= 0x30 && b[i + 1] <= 0x39) {
      if (i + 3 >= piece.size() || b[i + 2] < 0x81 || b[i + 2] == 0xFF || b[i + 3] < 0x30 ||
          b[i + 3] > 0x39) {
        return false;
      }
      if (b[i] <= 0x84) {
        const std::uint32_t n = FourByteNumber(b + i, 0x81);
        c = n < kFourByteBmpEnd ? t.ofFour[n] : 0;
      } else if (b[i] >= 0x90 && b[i] <= 0xE3) {
        c = 0x10000 + FourByteNumber(b + i, 0x90);
        if (c > 0x10FFFF) c = 0;
      }
      i += 4;
    } else {
      const unsigned char trail = b[i + 1];
      if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
      c = t.ofTwo[(b[i] - 0x81) * 191 + (trail - 0x40)];
      i += 2;
    }
    if (c == 0) return false;
    o = PutUtf8(o, c);
  }
  out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
  return true;
}

// Appends the conversion of piece to out: copied when it is ASCII alone,
// through fast (one of the two above) when tables is set and it can, else
// by slow.
template <typename Fast, typename Slow>
void AppendPiece(std::string& out, std::string_view piece, bool tables, Fast&& fast, Slow&& slow) {
  if (IsAscii(piece)) {
    out.append(piece);
  } else if (!tables || !fast(piece, out)) {
    out += slow(piece);
  }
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
  text = UpToZero(text);
  auto slow = [](std::string_view piece) { return FromPoints(DecodeGb18030(piece), "UTF-8"); };
  // Short texts are not worth the tables.
  const bool tables = kTablesAllowed && text.size() > kPiece;
  std::string out;
  // A two-byte character takes three bytes in UTF-8: reserved, the unused
  // rest costs no memory until it is written.
  out.reserve(text.size() + text.size() / 2);
  platform::PreferLargePages(out.data(), out.capacity());
  // A piece ends at a character start (as DecodeGb18030 walks the text)
  // right after a byte that no character of GB18030 continues with, where
  // the converter is between characters too.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i - start >= kPiece) {
      const auto before = static_cast<unsigned char>(text[i - 1]);
      if (before < 0x30 || (before > 0x39 && before < 0x40) || before == 0x7F) {
        AppendPiece(out, text.substr(start, i - start), tables, AppendGb18030AsUtf8, slow);
        start = i;
      }
    }
    // ASCII bytes are characters of their own: skipped in bulk, but never
    // further than the piece may reach, so a long run of ASCII without a
    // place to end a piece is not scanned again at every step.
    const std::size_t reach = std::min(text.size(), std::max(i + 1, start + kPiece));
    const std::size_t next = SkipAscii(text.substr(0, reach), i);
    i = next > i ? next : i + Gb18030Length(text, i);
  }
  AppendPiece(out, text.substr(start), tables, AppendGb18030AsUtf8, slow);
  return out;
}

std::string Utf8ToText(std::string_view utf8) {
  utf8 = UpToZero(utf8);
  auto slow = [](std::string_view piece) { return EncodeGb18030(ToPoints(piece, "UTF-8", 1)); };
  const bool tables = kTablesAllowed && utf8.size() > kPiece;
  std::string out;
  // Three bytes of UTF-8 take at most four in GB18030.
  out.reserve(utf8.size() + utf8.size() / 3 + 4);
  platform::PreferLargePages(out.data(), out.capacity());
  // A piece ends right after an ASCII byte: a character of its own in
  // UTF-8, after which the converter is between characters.
  std::size_t start = 0;
  while (utf8.size() - start > kPiece) {
    std::size_t end = start + kPiece;
    while (end < utf8.size() && static_cast<unsigned char>(utf8[end - 1]) >= 0x80) ++end;
    AppendPiece(out, utf8.substr(start, end - start), tables, AppendUtf8AsGb18030, slow);
    start = end;
  }
  AppendPiece(out, utf8.substr(start), tables, AppendUtf8AsGb18030, slow);
  return out;
}

std::size_t FirstNonUtf8Byte(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      // A run of ASCII in bulk; a zero byte in it is found byte by byte.
      const size_t next = SkipAscii(bytes, i);
      const void* zero = std::memchr(bytes.data() + i, 0, next - i);
      if (zero != nullptr)
        return static_cast<size_t>(static_cast<const char*>(zero) - bytes.data());
      i = next;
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
