/*
 * Parses JSON text into JsonValue trees and writes them back as compact JSON. JsonReader walks the
 * bytes by recursive descent and writes each value's fields directly, while ParseJson parses into
 * a scratch value so a failed parse never leaves a partial tree behind. Numbers keep their source
 * text; AsNumber and AsInteger convert it on demand, and the writer emits it unchanged. Object
 * members stay in input order with duplicate names kept, and Find and Set search from the end, so
 * the last duplicate wins. Text is UTF-8: the reader rejects invalid sequences, and the writer
 * replaces them.
 */
#include "util/json_value.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace pelorin {

namespace {

// Value fails at this depth, so at most 200 levels of nesting are accepted; deeper input such as
// thousands of "[" fails cleanly instead of recursing without bound.
constexpr int kMaxDepth = 200;
constexpr std::uint32_t kReplacement = kReplacementCharacter;

// The length of the valid UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  const std::size_t n = DecodeUtf8(s, i, &cp, false);
  // A length of one counts only for a value below 0x80, so a one-byte result for a high byte is
  // reported as invalid.
  return n > 1 || cp < 0x80 ? n : 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The power of ten of the first non-zero digit of a JSON number text (0 for
// a number that is zero), the exponent clamped to a few million.
long DecimalExponent(std::string_view number) {
  // Example: "-0.0025e3" gives exponent 3 and mantissa "0.0025"; the first non-zero digit '2' is
  // at index 4 with one integer digit, so its place is -3 and the result is 0, since 2.5 lies in
  // 10^0.
  long exponent = 0;
  const std::size_t e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    // This relies on the text having passed Number, or coming from to_chars, so at least a digit
    // follows the 'e'.
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      // Growth stops once the value reaches ten million, so the long cannot overflow however many
      // digits the exponent has.
      if (exponent < 10'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
    number = number.substr(0, e);
  }
  if (!number.empty() && number[0] == '-') number.remove_prefix(1);
  const std::size_t point = number.find('.');
  const std::size_t integerDigits = point == std::string_view::npos ? number.size() : point;
  for (std::size_t i = 0; i < number.size(); ++i) {
    if (number[i] == '.' || number[i] == '0') continue;
    const long place = i < integerDigits ? static_cast<long>(integerDigits - 1 - i)
                                         : -static_cast<long>(i - integerDigits);
    return place + exponent;
  }
  return 0;
}

void WriteText(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(s, i);
      if (n == 0) {
        // Each invalid byte becomes one replacement character on its own, so the output is always
        // valid UTF-8 even when the stored text is not.
        AppendUtf8(out, kReplacement);
        ++i;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

void Write(const JsonValue& value, std::string* out) {
  switch (value.type()) {
    case JsonValue::Type::kNull:
      out->append("null");
      return;
    case JsonValue::Type::kFlag:
      out->append(value.AsFlag() ? "true" : "false");
      return;
    case JsonValue::Type::kNumber:
      // The stored text is written verbatim, so a parsed "1.50" comes out as "1.50".
      out->append(value.NumberText());
      return;
    case JsonValue::Type::kText:
      WriteText(value.AsText(), out);
      return;
    case JsonValue::Type::kArray: {
      out->push_back('[');
      bool first = true;
      for (const JsonValue& item : value.Items()) {
        if (!first) out->push_back(',');
        first = false;
        Write(item, out);
      }
      out->push_back(']');
      return;
    }
    case JsonValue::Type::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.Members()) {
        if (!first) out->push_back(',');
        first = false;
        WriteText(name, out);
        out->push_back(':');
        Write(member, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

// Reads a JSON text by recursive descent over the bytes.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // Only whitespace may follow the top-level value; "1 2" fails at the second number.
  bool Document(JsonValue* out) {
    if (!Value(out, 0)) return false;
    Blanks();
    return pos_ == s_.size();
  }

 private:
  // Only JSON's four whitespace bytes are skipped; form feed or a byte-order mark fails the parse.
  void Blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Word(std::string_view word) {
    // substr clamps at the end of input, so a truncated tail like "tru" simply fails to match.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Hex4(std::uint32_t* cp) {
    // pos_ never exceeds the size, so this subtraction cannot wrap. Digits read before a bad one
    // stay consumed, but that failure ends the whole parse anyway.
    if (s_.size() - pos_ < 4) return false;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *cp = v;
    return true;
  }

  // After "\u": one escape, or a pair of escapes for a surrogate pair. A
  // surrogate without its partner is U+FFFD; the escape after a high one is
  // then read again on its own.
  bool UnicodeEscape(std::string* out) {
    std::uint32_t cp = 0;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      const std::size_t mark = pos_;
      pos_ += 2;
      std::uint32_t low = 0;
      if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = mark;
    }
    AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? kReplacement : cp);
    return true;
  }

  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (pos_ < s_.size()) {
      // Copy the run of plain ASCII at once.
      std::size_t end = pos_;
      while (end < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[end]);
        // The scan stops at every byte that needs handling: quote, backslash, a control byte or a
        // non-ASCII byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++end;
      }
      out->append(s_.substr(pos_, end - pos_));
      pos_ = end;
      if (pos_ >= s_.size()) break;
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes inside a string are refused, because JSON requires them to be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = Utf8Length(s_, pos_);
        // Invalid UTF-8 rejects the whole document here, unlike WriteText, which replaces it.
        if (n == 0) return false;
        out->append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u':
          if (!UnicodeEscape(out)) return false;
          break;
        default:
          return false;
      }
    }
    // Input ended before the closing quote.
    return false;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number(std::string* out) {
    const std::size_t start = pos_;
    Take('-');
    // A leading zero takes no further digits, so "012" reads as "0" and then fails on the trailing
    // "12".
    if (Take('0')) {
    } else if (pos_ < s_.size() && IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    // The exact source text is kept, which preserves precision beyond what a double or int64 can
    // hold.
    out->assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    if (depth >= kMaxDepth) return false;
    Blanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      // The type is set before the contents are read; a failure leaves out partly filled, which
      // ParseJson then discards.
      out->type_ = JsonValue::Type::kObject;
      Blanks();
      if (Take('}')) return true;
      do {
        Blanks();
        std::string name;
        if (!String(&name)) return false;
        Blanks();
        if (!Take(':')) return false;
        JsonValue member;
        if (!Value(&member, depth + 1)) return false;
        // Duplicate names are appended, not merged, so every occurrence is kept in order.
        out->members_.emplace_back(std::move(name), std::move(member));
        Blanks();
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++pos_;
      out->type_ = JsonValue::Type::kArray;
      Blanks();
      if (Take(']')) return true;
      do {
        JsonValue item;
        if (!Value(&item, depth + 1)) return false;
        out->items_.push_back(std::move(item));
        Blanks();
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      out->type_ = JsonValue::Type::kText;
      return String(&out->text_);
    }
    if (c == '-' || IsDigit(c)) {
      out->type_ = JsonValue::Type::kNumber;
      return Number(&out->text_);
    }
    // A failed Word consumes nothing, so "false" is tried from the same position, and the first
    // byte tells the two apart.
    if (Word("true") || Word("false")) {
      out->type_ = JsonValue::Type::kFlag;
      out->flag_ = c == 't';
      return true;
    }
    // Any other byte fails; "null" leaves out exactly as the caller created it.
    return Word("null");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

JsonValue JsonValue::Flag(bool value) {
  JsonValue v;
  v.type_ = Type::kFlag;
  v.flag_ = value;
  return v;
}

JsonValue JsonValue::Integer(std::int64_t value) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.text_ = std::to_string(value);
  return v;
}

JsonValue JsonValue::Number(double value) {
  JsonValue v;
  // A NaN or infinity has no JSON form, so the result stays a default-constructed value rather
  // than a number.
  if (!std::isfinite(value)) return v;
  char buffer[64];
  // to_chars with no format gives the shortest text that reads back to the same double, e.g. 0.1
  // becomes "0.1".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  v.type_ = Type::kNumber;
  v.text_.assign(buffer, result.ptr);
  // to_chars writes "1e+21"; JSON allows that, and "-0" as well.
  return v;
}

JsonValue JsonValue::Text(std::string utf8) {
  JsonValue v;
  v.type_ = Type::kText;
  v.text_ = std::move(utf8);
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.type_ = Type::kArray;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.type_ = Type::kObject;
  return v;
}

const std::string& JsonValue::AsText() const {
  // Returning a static empty string keeps the reference valid for every type of value.
  static const std::string kEmpty;
  return type_ == Type::kText ? text_ : kEmpty;
}

std::optional<double> JsonValue::AsNumber() const {
  if (type_ != Type::kNumber) return std::nullopt;
  double value = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // Example: "1e400" has a positive decimal exponent and gives infinity, while "1e-400" gives 0; a
  // leading '-' makes either one negative.
  if (error == std::errc::result_out_of_range) {
    // Too small gives zero, too large infinity, as a script engine reads it.
    const double magnitude =
        DecimalExponent(text_) < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return text_[0] == '-' ? -magnitude : magnitude;
  }
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

const std::string& JsonValue::NumberText() const {
  static const std::string kEmpty;
  return type_ == Type::kNumber ? text_ : kEmpty;
}

// Examples: "1e3" and "4.0" give 1000 and 4, "4.5" gives nothing, and "9223372036854775808" fails
// from_chars and becomes 9.22e18 as a double, which is above the bound and so is refused.
std::optional<std::int64_t> JsonValue::AsInteger() const {
  if (type_ != Type::kNumber) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text_.data();
  const char* last = first + text_.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc() && end == last) return value;
  // "4.0" or "1e3": integers written another way.
  const std::optional<double> number = AsNumber();
  // The bound sits below the int64 maximum, so the cast on the next line is always in range.
  if (!number || std::trunc(*number) != *number || !(std::fabs(*number) < 9.2e18)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  // The search runs from the end so that the last of several duplicate names is found, which is
  // the one Set updates.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> JsonValue::FindText(std::string_view name) const {
  const JsonValue* member = Find(name);
  if (member == nullptr || !member->IsText()) return std::nullopt;
  return member->text_;
}

JsonValue& JsonValue::Set(std::string name, JsonValue value) {
  // A value of any other type is replaced by an empty object, and its previous contents are lost.
  if (type_ != Type::kObject) *this = Object();
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    // Only the last duplicate is replaced; earlier ones stay and are still written out by
    // WriteJson.
    if (it->first == name) {
      it->second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::move(name), std::move(value));
  return *this;
}

JsonValue& JsonValue::Append(JsonValue value) {
  // As with Set, a non-array is first reset to an empty array, discarding whatever it held.
  if (type_ != Type::kArray) *this = Array();
  items_.push_back(std::move(value));
  return *this;
}

// Numbers compare as text, so "1.0" and "1" differ, and objects compare in member order,
// duplicates included.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case JsonValue::Type::kNull:
      return true;
    case JsonValue::Type::kFlag:
      return a.flag_ == b.flag_;
    case JsonValue::Type::kNumber:
    case JsonValue::Type::kText:
      return a.text_ == b.text_;
    case JsonValue::Type::kArray:
      return a.items_ == b.items_;
    case JsonValue::Type::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

bool ParseJson(std::string_view utf8, JsonValue* out) {
  JsonValue value;
  // Parsing into a local value means out is only assigned once the whole document has been
  // accepted.
  if (!JsonReader(utf8).Document(&value)) {
    *out = JsonValue();
    return false;
  }
  *out = std::move(value);
  return true;
}

std::string WriteJson(const JsonValue& value) {
  std::string out;
  Write(value, &out);
  return out;
}

}  // namespace pelorin
