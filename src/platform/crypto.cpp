#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pelorin::platform {

// The one-shot routines own no handle that outlives the call.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC reads a null key as "no key"; an empty key must stay an empty key.
  static const char kNoByte = 0;
  const void* keyBytes = key.empty() ? &kNoByte : key.data();
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &size) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace pelorin::platform
