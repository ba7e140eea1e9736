// The small JSON reader and writer of the storage client: whatever ParseJson
// accepts writes a text that reads back to an equal value and writes itself;
// any bytes written as a text value read back as a text, unchanged when they
// were UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "util/json_value.h"

using namespace pelorin;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  JsonValue value;
  if (ParseJson(input, &value)) {
    const std::string json = WriteJson(value);
    JsonValue again;
    Check(ParseJson(json, &again), "the written text reads", json, input);
    Check(again == value, "the written text reads back to an equal value", json, input);
    Check(WriteJson(again) == json, "the written text writes itself", WriteJson(again), json);
    if (value.type() == JsonValue::Type::kNumber) {
      (void)value.AsNumber();
      (void)value.AsInteger();
    }
  }

  // The writer, given any bytes as a text value.
  const std::string quoted = WriteJson(JsonValue::Text(input));
  JsonValue text;
  Check(ParseJson(quoted, &text) && text.IsText(), "a written text value reads", quoted, input);
  Check(WriteJson(text) == quoted, "a written text value writes itself", WriteJson(text), quoted);
  // Only bytes that are not UTF-8 become U+FFFD; without one either side,
  // the text must be the input.
  const std::string replacement = "\xEF\xBF\xBD";
  if (input.find(replacement) == std::string::npos &&
      text.AsText().find(replacement) == std::string::npos) {
    Check(text.AsText() == input, "a UTF-8 text value reads back unchanged", text.AsText(), input);
  }
  return 0;
}
