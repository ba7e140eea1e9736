// Percent encoding: the encoded form holds only unreserved bytes, kept
// bytes and %XX escapes, and decodes back to the bytes (zero bytes, which
// texts cannot hold, dropped); decoding anything never grows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/codepage.h"

using namespace pelorin;
using fuzz::Check;

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
bool UpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void CheckEncoded(const std::string& encoded, const std::string& keep, const std::string& bytes) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      Check(i + 2 < encoded.size() && UpperHex(encoded[i + 1]) && UpperHex(encoded[i + 2]),
            "an escape is % and two upper-case hex digits", encoded.substr(i, 3), bytes);
      i += 2;
    } else {
      Check(Unreserved(c) || keep.find(c) != std::string::npos,
            "only unreserved or kept bytes stay bare", std::string(1, c), bytes);
    }
  }
  std::string withoutZeros = bytes;
  std::erase(withoutZeros, '\0');
  std::string decoded = PercentDecode(encoded, false);
  Check(decoded == withoutZeros, "decoding the encoded bytes gives them back", decoded,
        withoutZeros);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::Pieces(data, size, '\x01', 2);
  pieces.resize(2);
  const std::string& bytes = pieces[0];
  std::string keep = pieces[1];
  std::erase(keep, '%');  // a bare % could not be told from an escape
  std::erase(keep, '\0');

  CheckEncoded(PercentEncode(bytes), "", bytes);
  CheckEncoded(PercentEncode(bytes, keep), keep, bytes);

  std::string text = bytes;  // a text holds no zero bytes
  std::erase(text, '\0');
  std::string decoded = PercentDecode(text, false);
  Check(decoded.size() <= text.size(), "decoding never grows a text", decoded, text);
  Check(decoded.find('\0') == std::string::npos, "decoding gives no zero byte", decoded, text);
  PercentDecode(text, true);
  return 0;
}
