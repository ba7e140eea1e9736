// JsonValue: a small JSON document held as plain values, for the short JSON
// texts of the storage service's requests and replies (upload policies,
// block and file replies, listings, error replies). Reading and writing one
// takes microseconds and no script engine.
//
// Texts inside a JsonValue (string values and member names) are UTF-8, as
// on the wire; callers convert to and from program texts themselves.
// Numbers keep the JSON text they were read as, so a document written back
// carries them digit for digit; AsNumber and AsInteger convert on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

class JsonValue {
 public:
  enum class Type { kNull, kFlag, kNumber, kText, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  // null
  JsonValue() = default;
  static JsonValue Flag(bool value);
  // A number from an integer, written as its decimal digits.
  static JsonValue Integer(std::int64_t value);
  // A number written in the shortest form that reads back to value; a value
  // that is not finite becomes null, as JSON has no form for it.
  static JsonValue Number(double value);
  // A text value; utf8 should be UTF-8 (Write replaces invalid bytes).
  static JsonValue Text(std::string utf8);
  static JsonValue Array();
  static JsonValue Object();

  Type type() const { return type_; }
  bool IsText() const { return type_ == Type::kText; }

  // The flag, or false for any other type.
  bool AsFlag() const { return type_ == Type::kFlag && flag_; }
  // The UTF-8 text of a text value, or "" for any other type.
  const std::string& AsText() const;
  // The number's value, or nullopt for any other type. A number too large
  // for a double gives plus or minus infinity.
  std::optional<double> AsNumber() const;
  // The JSON text of a number as read or made, or "" for any other type.
  const std::string& NumberText() const;
  // The number when it is an integer that fits in 64 bits, else nullopt.
  std::optional<std::int64_t> AsInteger() const;

  // Elements of an array (empty for any other type).
  const std::vector<JsonValue>& Items() const { return items_; }
  // Members of an object in document order, duplicates included (empty for
  // any other type).
  const std::vector<Member>& Members() const { return members_; }

  // The member of an object with that name, or nullptr when there is none
  // or this is not an object. With duplicate names the last one counts, as
  // a script engine's reader would have it.
  const JsonValue* Find(std::string_view name) const;
  // The text of member name when it is a text; nullopt otherwise.
  std::optional<std::string> FindText(std::string_view name) const;

  // Sets member name of an object (replacing the last of that name, or
  // appending), turning a value of any other type into an empty object
  // first. Returns *this for chaining.
  JsonValue& Set(std::string name, JsonValue value);
  // Appends to an array, turning a value of any other type into an empty
  // array first.
  JsonValue& Append(JsonValue value);

  // Same type and content; numbers compare by their JSON text, objects by
  // their members in order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonReader;
  Type type_ = Type::kNull;
  bool flag_ = false;
  std::string text_;  // a text's UTF-8, or a number's JSON text
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Reads one JSON text (RFC 8259) into *out: white space around it, nothing
// else after it. Strings must be valid UTF-8; an escaped surrogate without
// its partner reads as U+FFFD. Nesting deeper than 200 levels is refused.
// Returns true on success; on failure *out is null and false is returned.
bool ParseJson(std::string_view utf8, JsonValue* out);

// The compact JSON text of value (no white space; members in order). " and
// \ are escaped, control characters as \b \f \n \r \t or \u00XX, everything
// else written as UTF-8; bytes of a text that are not valid UTF-8 are written
// as U+FFFD. ParseJson reads the result back to an equal value.
std::string WriteJson(const JsonValue& value);

}  // namespace pelorin
