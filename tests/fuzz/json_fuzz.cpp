// The JSON object: whatever Parse accepts serialises to a text that parses
// back to the same document and serialises to itself; the reads agree with
// that document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "script/json_object.h"
#include "util/codepage.h"

using namespace pelorin;
using fuzz::Check;

namespace {

bool HoldsBackslashStandIn(const std::string& utf8) {
  // U+2400 is how stored backslashes are kept: ToJson writes it back as a
  // bare backslash by design, so documents holding it do not round-trip.
  if (utf8.find("\xE2\x90\x80") != std::string::npos) return true;
  for (std::size_t i = utf8.find('\\'); i != std::string::npos; i = utf8.find('\\', i + 1)) {
    std::string escape = utf8.substr(i, 6);
    for (char& c : escape) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (escape == "\\u2400") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string utf8(reinterpret_cast<const char*>(data), size);
  if (HoldsBackslashStandIn(utf8)) return 0;
  JsonObject doc;
  if (!doc.Parse(Utf8ToText(utf8))) return 0;
  const std::string json = doc.ToJson();
  // A number beyond the range of a double reads as infinity, which JSON
  // writes as null; a lone null is no document, so there is nothing to
  // round-trip (inside an array or object the null reads back as itself).
  if (json == "null" && doc.GetValueType() == JsonType::kNumber) return 0;
  Check(!json.empty(), "a parsed document serialises", json, utf8);

  JsonObject again;
  Check(again.Parse(json), "the serialised text parses", json);
  const std::string json2 = again.ToJson();
  Check(json2 == json, "the serialised text serialises to itself", json2, json);
  Check(again.GetValueType() == doc.GetValueType(), "the document keeps its type", json);
  Check(again.GetCount() == doc.GetCount(), "the document keeps its count", json);
  Check(doc.GetText("", true) == json, "the document read as JSON is its serialised text",
        doc.GetText("", true), json);

  std::vector<std::string> names, names2;
  int n = doc.GetMemberNames(names);
  Check(n == static_cast<int>(names.size()), "GetMemberNames counts what it lists", json);
  again.GetMemberNames(names2);
  Check(names == names2, "member names survive the round trip", json);
  if (doc.GetValueType() == JsonType::kArray) {
    for (int i = 0; i < doc.GetCount() && i < 2; ++i) {
      JsonObject element = doc.GetElement(i);
      std::string text = element.ToJson();
      Check(text == doc.GetElementText(i, "", true) || element.GetValueType() == JsonType::kNull,
            "an element copied out serialises as it reads in place", text,
            doc.GetElementText(i, "", true));
    }
  }
  return 0;
}
