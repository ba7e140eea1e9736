/*
 * Formats the SHA-1 digest of bytes as lowercase hexadecimal, two digits per byte with the high
 * nibble first, the form the journal keeps.
 */
#include "run/picture_journal.h"

#include "storage/sha1.h"

namespace pelorin {

std::string ContentHash(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string digest = Sha1Digest(bytes);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

}  // namespace pelorin
