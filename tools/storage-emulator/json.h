// A small JSON reader and string escaper, enough for put policies, fault
// settings and the request log. Header-only so the test support can read the
// emulator's log with the same rules it was written with.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::emulator::json {

// Declared ahead because Value holds a vector of Member while Member holds a whole Value.
struct Member;

// A tagged record: only the fields that match `type` carry data, and the rest keep their defaults.
// A parsed "abc" has text filled, number 0 and both vectors empty.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String: UTF-8 bytes
  // Array elements, in document order.
  std::vector<Value> items;
  // Duplicate names are all kept; Find and the *Or helpers see only the first of them.
  std::vector<Member> members;  // in document order

  // First member with that name, or nullptr.
  const Value* Find(std::string_view name) const;
  // Gives `fallback` both when the member is absent and when it has another type, so {"kind":5}
  // yields the fallback just as {} does.
  std::string StringOr(std::string_view name, std::string fallback) const {
    const Value* v = Find(name);
    return v && v->type == Type::String ? v->text : fallback;
  }
  // Same rule as StringOr: a member that is present but not a Number gives `fallback`.
  double NumberOr(std::string_view name, double fallback) const {
    const Value* v = Find(name);
    return v && v->type == Type::Number ? v->number : fallback;
  }
};

struct Member {
  std::string first;  // the name
  Value second;
};

// A linear scan in member order. On a non-object it returns nullptr, so callers may probe any
// Value without checking its type first.
inline const Value* Value::Find(std::string_view name) const {
  if (type != Type::Object) return nullptr;
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

namespace detail {

// Recursive descent over a borrowed view: pos_ only moves forward, and the text must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  // A value followed by nothing but blanks; trailing text such as "1 2" or "{} x" makes the whole
  // document fail.
  bool ParseDocument(Value* out) {
    if (!ParseValue(out, 0)) return false;
    SkipBlanks();
    return pos_ == s_.size();
  }

 private:
  // Only the four JSON whitespace characters count as blanks.
  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // substr clamps at the end of the text, so a truncated tail such as "tru" simply fails to match
  // instead of reading past the end.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Picks one to four bytes by range. For example, 0xE9 becomes 0xC3 (0xC0 | 3) followed by 0xA9
  // (0x80 | 0x29).
  static void PutUtf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Reads exactly four hex digits, in either case. pos_ advances as it reads, so a failure leaves
  // it mid-escape, but any failure aborts the whole parse anyway.
  bool Hex4(std::uint32_t* cp) {
    if (pos_ + 4 > s_.size()) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *cp = v;
    return true;
  }
  // Appends the decoded bytes to *out. Raw bytes below 0x20 inside the quotes, an unknown escape,
  // or a missing closing quote all fail.
  bool ParseString(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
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
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            std::uint32_t lo = 0;
            if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Collects the run of digits, signs, points and exponent letters, then lets strtod decide. It
  // fails unless strtod consumes the whole run, so "1-2" fails because strtod stops at the '-'. A
  // run with no digit at all, such as "-", fails before strtod is called.
  bool ParseNumber(double* out) {
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    bool digits = false;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
            s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      digits = digits || (s_[pos_] >= '0' && s_[pos_] <= '9');
      ++pos_;
    }
    if (!digits) return false;
    std::string text(s_.substr(start, pos_ - start));
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
  }
  // Nesting deeper than 64 containers is refused, which bounds the recursion. The first character
  // picks the kind of value.
  bool ParseValue(Value* out, int depth) {
    if (depth > 64) return false;
    SkipBlanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      out->type = Value::Type::Object;
      SkipBlanks();
      // An empty object; without this check, the member loop would demand a string name.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      while (true) {
        SkipBlanks();
        std::string name;
        if (!ParseString(&name)) return false;
        SkipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        Value v;
        if (!ParseValue(&v, depth + 1)) return false;
        // Members are appended in the order they appear, and a repeated name is not merged.
        out->members.push_back(Member{std::move(name), std::move(v)});
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      out->type = Value::Type::Array;
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      while (true) {
        Value v;
        if (!ParseValue(&v, depth + 1)) return false;
        out->items.push_back(std::move(v));
        SkipBlanks();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      out->type = Value::Type::String;
      return ParseString(&out->text);
    }
    if (Literal("true")) {
      out->type = Value::Type::Bool;
      out->boolean = true;
      return true;
    }
    if (Literal("false")) {
      out->type = Value::Type::Bool;
      return true;
    }
    if (Literal("null")) {
      out->type = Value::Type::Null;
      return true;
    }
    // Anything not recognised above is tried as a number, so a stray character fails inside
    // ParseNumber.
    out->type = Value::Type::Number;
    return ParseNumber(&out->number);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace detail

// Parses one JSON document; false (and *out Null) when malformed.
inline bool Parse(std::string_view text, Value* out) {
  *out = Value();
  // The reset before parsing matters because ParseValue appends to members and items; the reset
  // after a failure discards any half-built tree.
  if (detail::Parser(text).ParseDocument(out)) return true;
  *out = Value();
  return false;
}

// `bytes` escaped as the contents of a JSON string (no quotes around).
inline std::string Escape(std::string_view bytes) {
  std::string out;
  // The extra room covers a few escapes without a reallocation.
  out.reserve(bytes.size() + 8);
  static const char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// For example, a"b becomes "a\"b", with the surrounding quotes included.
inline std::string Quote(std::string_view bytes) {
  return "\"" + Escape(bytes) + "\"";
}

}  // namespace pelorin::emulator::json
