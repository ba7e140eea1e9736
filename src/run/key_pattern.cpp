/*
 * Parses the keys setting into a KeyPattern and fills in each picture's key from it. Parse cuts a
 * pattern into text pieces and field pieces, checks braces, field names and digest cuts, and
 * rejects literal text that would make bad paths. Expand walks the pieces, taking time fields from
 * runTime, digests from the bytes, {name} from SafeNameOf, {ext} from the sniffed kind and {host}
 * from HostField. FreshName and KeyStem work on the extension of a key's last segment.
 */
#include "run/key_pattern.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/crypto.h"
#include "run/picture_kind.h"
#include "storage/sha1.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// A name longer than this is cut: keys stay readable and far below the
// stores' limits.
constexpr size_t kMaxNameBytes = 100;

// One row of Parse's field table.
struct FieldName {
  std::string_view name;
  int kind;       // KeyPattern's Piece::Kind, as a number
  size_t digits;  // a digest's length in hexadecimal digits; 0 for the others
};

// Where the authority of an absolute address begins and ends; npos when the
// address has no "scheme://".
std::pair<size_t, size_t> AuthorityOf(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  const size_t begin = scheme + 3;
  size_t end = address.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = address.size();
  return {begin, end};
}

std::string HostField(std::string_view address) {
  const auto [begin, end] = AuthorityOf(address);
  if (begin == std::string_view::npos) return "local";
  std::string_view host = address.substr(begin, end - begin);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out;
  // Works byte by byte, so each byte of a non-ASCII host turns into "-".
  for (char c : host) {
    const char lower = LowerAscii(c);
    const bool safe = std::isalnum(static_cast<unsigned char>(lower)) || lower == '-' ||
                      lower == '.' || lower == '_';
    out += safe ? lower : '-';
  }
  return out.empty() ? "local" : out;
}

// Whether code point cp may stand in a name as it is: ASCII letters and
// digits, "-", "_", "." and the letters of other scripts (not their spaces,
// punctuation or controls).
bool KeptInName(std::uint32_t cp) {
  if (cp < 0x80) {
    return std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '_' || cp == '.';
  }
  if (cp < 0xC0) return false;                     // C1 controls, Latin-1 signs
  if (cp >= 0x2000 && cp <= 0x206F) return false;  // spaces and general punctuation
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK spaces and punctuation
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;  // full-width signs
  // A byte-order mark and the replacement character become "-" as well, so undecodable bytes never
  // reach a name.
  return cp != 0xFEFF && cp != kReplacementCharacter;
}

// A cut of 0, or one not shorter than the digest, keeps every digit; {sha256:12} keeps 12 of the
// 64.
std::string Hex(std::string_view digest, size_t cut) {
  std::string hex = platform::HexLower(digest);
  if (cut != 0 && cut < hex.size()) hex.resize(cut);
  return hex;
}

}  // namespace

// This form has no pieces; Expand serves only the pattern form.
KeyPattern KeyPattern::Content() {
  KeyPattern content;
  content.form_ = Form::kContent;
  content.text_ = "content";
  return content;
}

KeyPatternProblem KeyPattern::Parse(std::string_view setting, KeyPattern& out,
                                    std::string& detail) {
  using Kind = Piece::Kind;
  detail.clear();
  if (setting.empty()) return KeyPatternProblem::kEmpty;
  // Both spellings give the default, whose text() is "time".
  if (setting == "time" || setting == "timestamp") {
    out = KeyPattern();
    return KeyPatternProblem::kNone;
  }
  if (setting == "content") {
    out = Content();
    return KeyPatternProblem::kNone;
  }
  static constexpr FieldName kFields[] = {
      {"year", static_cast<int>(Kind::kYear), 0},
      {"month", static_cast<int>(Kind::kMonth), 0},
      {"day", static_cast<int>(Kind::kDay), 0},
      {"hour", static_cast<int>(Kind::kHour), 0},
      {"minute", static_cast<int>(Kind::kMinute), 0},
      {"second", static_cast<int>(Kind::kSecond), 0},
      {"sha256", static_cast<int>(Kind::kSha256), 64},
      {"sha1", static_cast<int>(Kind::kSha1), 40},
      {"md5", static_cast<int>(Kind::kMd5), 32},
      {"name", static_cast<int>(Kind::kName), 0},
      {"ext", static_cast<int>(Kind::kExt), 0},
      {"host", static_cast<int>(Kind::kHost), 0},
  };
  KeyPattern parsed;
  parsed.form_ = Form::kPattern;
  parsed.text_ = std::string(setting);
  // The pattern with every field as one letter: what its places are made of.
  std::string shape;
  bool anyField = false;
  for (size_t i = 0; i < setting.size();) {
    const char c = setting[i];
    // A "}" met here has no "{" before it.
    if (c == '}') {
      detail = "}";
      return KeyPatternProblem::kUnclosedBrace;
    }
    if (c != '{') {
      // Consecutive literal characters are joined into one text piece.
      if (parsed.pieces_.empty() || parsed.pieces_.back().kind != Kind::kText) {
        parsed.pieces_.push_back({Kind::kText, "", 0});
      }
      parsed.pieces_.back().text += c;
      shape += c;
      ++i;
      continue;
    }
    // Another "{" before a "}" means this brace is unclosed: in "{ye{ar}" the detail is "{ye";
    // with no brace after it at all, the detail is the rest of the setting.
    const size_t close = setting.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || setting[close] != '}') {
      detail = std::string(setting.substr(i, close == std::string_view::npos ? close : close - i));
      return KeyPatternProblem::kUnclosedBrace;
    }
    const std::string_view field = setting.substr(i + 1, close - i - 1);
    const std::string_view name = field.substr(0, field.find(':'));
    // Set now so that every field error below reports the field; it is cleared after the loop.
    detail = "{" + std::string(field) + "}";
    const FieldName* known = nullptr;
    for (const FieldName& f : kFields) {
      if (f.name == name) known = &f;
    }
    if (known == nullptr) return KeyPatternProblem::kUnknownField;
    Piece piece{static_cast<Kind>(known->kind), "", 0};
    if (name.size() != field.size()) {
      // A cut on a field that is not a digest, such as "{year:2}", counts as an unknown field.
      if (known->digits == 0) return KeyPatternProblem::kUnknownField;
      const std::string_view digits = field.substr(name.size() + 1);
      // At most two digits keeps stoi in range; "{md5:0}" and "{md5:33}" fail the next check
      // instead.
      if (digits.empty() || digits.size() > 2 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return KeyPatternProblem::kBadCut;
      }
      piece.cut = static_cast<size_t>(std::stoi(std::string(digits)));
      if (piece.cut == 0 || piece.cut > known->digits) return KeyPatternProblem::kBadCut;
    }
    // A cut equal to the full length, such as "{sha1:40}", counts as a full digest, just as
    // "{sha1}" does.
    if (known->digits != 0 && (piece.cut == 0 || piece.cut == known->digits)) {
      parsed.fullDigest_ = true;
    }
    parsed.pieces_.push_back(piece);
    shape += 'x';
    anyField = true;
    i = close + 1;
  }
  detail.clear();
  if (!anyField) return KeyPatternProblem::kNoField;
  // Keys are paths in the bucket and parts of public addresses.
  for (const char c : shape) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '?' || c == '#' || c == '%') {
      detail = byte < 0x20 || byte == 0x7F ? "control" : std::string(1, c);
      return KeyPatternProblem::kBadPlace;
    }
  }
  // Splits shape at "/": a leading "/" gives an empty first segment, "//" an empty middle one and
  // a trailing "/" an empty last one, and each is refused like "." and "..".
  size_t begin = 0;
  while (true) {
    const size_t slash = shape.find('/', begin);
    const std::string segment = shape.substr(begin, slash - begin);
    if (segment.empty() || segment == "." || segment == "..") {
      detail = segment.empty() ? "/" : segment;
      return KeyPatternProblem::kBadPlace;
    }
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  // out is written only here, after every check has passed.
  out = std::move(parsed);
  return KeyPatternProblem::kNone;
}

std::string KeyPattern::Expand(const KeyFields& fields) const {
  using Kind = Piece::Kind;
  std::string key;
  // A runTime too short for a field gives zeros of its length; an empty runTime makes {year}
  // "0000".
  const auto time = [&](size_t at, size_t length) {
    return fields.runTime.size() >= at + length ? fields.runTime.substr(at, length)
                                                : std::string(length, '0');
  };
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case Kind::kText:
        key += piece.text;
        break;
      case Kind::kYear:
        key += time(0, 4);
        break;
      case Kind::kMonth:
        key += time(4, 2);
        break;
      case Kind::kDay:
        key += time(6, 2);
        break;
      case Kind::kHour:
        key += time(8, 2);
        break;
      case Kind::kMinute:
        key += time(10, 2);
        break;
      case Kind::kSecond:
        key += time(12, 2);
        break;
      case Kind::kSha256:
        // Each digest field hashes the bytes itself, so "{sha1}-{sha1:8}" computes SHA-1 twice.
        key += Hex(platform::Sha256(fields.bytes), piece.cut);
        break;
      case Kind::kSha1:
        key += Hex(Sha1Digest(fields.bytes), piece.cut);
        break;
      case Kind::kMd5:
        key += Hex(platform::Md5(fields.bytes), piece.cut);
        break;
      case Kind::kName:
        key += SafeNameOf(fields.address);
        break;
      case Kind::kExt: {
        const std::string ext = PictureExtension(fields.bytes);
        // The extension comes with its leading dot, which substr(1) drops; bytes of no known kind
        // get "bin".
        key += ext.empty() ? "bin" : ext.substr(1);
        break;
      }
      case Kind::kHost:
        key += HostField(fields.address);
        break;
    }
  }
  return key;
}

namespace {

// Where the extension of key's last segment begins ("." included); npos
// when it has none (a dot that begins the segment starts no extension).
size_t ExtensionAt(const std::string& key) {
  const size_t segment = key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1;
  const size_t dot = key.rfind('.');
  // A dot that opens the last segment or lies in an earlier segment gives none: "a/.x" and "a.b/c"
  // have no extension.
  return dot == std::string::npos || dot <= segment ? std::string::npos : dot;
}

}  // namespace

std::string FreshName(const std::string& key, int n) {
  const size_t at = ExtensionAt(key);
  const std::string suffix = "_" + std::to_string(n);
  // ("a/b", 2) gives "a/b_2".
  if (at == std::string::npos) return key + suffix;
  return key.substr(0, at) + suffix + key.substr(at);
}

std::string KeyStem(const std::string& key) {
  // Without an extension, substr up to npos keeps the whole key.
  return key.substr(0, ExtensionAt(key));
}

std::string SafeNameOf(const std::string& address) {
  std::string_view path(address);
  // A text without "://" is taken as a path in full.
  if (const auto [begin, end] = AuthorityOf(path); begin != std::string_view::npos) {
    path.remove_prefix(end);
  }
  // Query and fragment are cut before the last segment is taken, so ".../640?wx_fmt=png" gives
  // "640".
  path = path.substr(0, path.find_first_of("?#"));
  if (const size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  // Raw characters are the text's; escapes are UTF-8, as browsers write them.
  std::string utf8 = DecodePercentEscapes(TextToUtf8(path));
  // An extension is a short run of letters and digits after the last dot.
  if (const size_t dot = utf8.rfind('.'); dot != std::string::npos && dot > 0) {
    const std::string_view tail = std::string_view(utf8).substr(dot + 1);
    const bool extension =
        !tail.empty() && tail.size() <= 8 && std::all_of(tail.begin(), tail.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
    if (extension) utf8.resize(dot);
  }
  std::string safe;
  // Each run of dropped characters becomes a single "-", and none is placed at the start.
  for (size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    const size_t length = DecodeUtf8(utf8, i, &cp, false);
    if (KeptInName(cp)) {
      // Stops at the first kept character that would pass 100 bytes, so no UTF-8 sequence is
      // split.
      if (safe.size() + length > kMaxNameBytes) break;
      safe.append(utf8, i, length);
    } else if (!safe.empty() && safe.back() != '-') {
      safe += '-';
    }
    i += length;
  }
  // "..hello world!" builds "..hello-world-", which is trimmed to "hello-world".
  const std::string_view trimmed = TrimBytes(safe, "-.");
  return trimmed.empty() ? "image" : Utf8ToText(trimmed);
}

}  // namespace pelorin
