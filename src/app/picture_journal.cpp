/*
 * Helpers for the picture journal: a lowercase hex SHA-1 of a picture's bytes, the journal's
 * default path picked from environment variables, and a scope string built from the config.
 */
#include "app/picture_journal.h"

#include "base/paths.h"
#include "storage/sha1.h"

namespace pelorin {

std::string ContentHash(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string digest = Sha1Digest(bytes);
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    // High nibble first, so the byte 0x3A becomes "3a" and the result is twice the digest's
    // length.
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

std::string DefaultJournalPath(const Environment& env) {
  // Wine hands a Windows program the Unix variables, whose paths have no
  // drive there: only absolute ones count.
  const auto absolute = [&](const char* name) -> std::string {
    const auto value = env(name);
    return value && PathFromUtf8(*value).is_absolute() ? *value : "";
  };
  // Tried in order XDG_DATA_HOME, HOME, LOCALAPPDATA; an empty string means none was set to an
  // absolute path.
  if (const std::string data = absolute("XDG_DATA_HOME"); !data.empty())
    return data + "/pelorin/journal.sqlite";
  if (const std::string home = absolute("HOME"); !home.empty())
    return home + "/.local/share/pelorin/journal.sqlite";
  if (const std::string local = absolute("LOCALAPPDATA"); !local.empty())
    return local + "\\pelorin\\journal.sqlite";
  return "";
}

std::string JournalScope(const Config& config) {
  // Bucket and domain are joined with a newline.
  return config.bucket + "\n" + config.domain;
}

}  // namespace pelorin
