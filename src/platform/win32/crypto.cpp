// SHA-256, HMAC-SHA256 and MD5 over CNG (bcrypt), for Windows 7 and later:
// BCryptHash would be shorter but needs Windows 10.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <memory>
#include <type_traits>

#include "platform/crypto.h"

namespace pelorin::platform {
namespace {

struct AlgorithmCloser {
  void operator()(void* handle) const { BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashCloser {
  void operator()(void* handle) const { BCryptDestroyHash(handle); }
};
// The owners of the provider and of one hash object; BCRYPT_*_HANDLE are
// plain pointers.
using AlgorithmHandle = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, AlgorithmCloser>;
using HashHandle = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, HashCloser>;

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// The digest of message by algorithm (size bytes long), keyed (HMAC) when
// hmac is true.
std::string Digest(LPCWSTR algorithmName, std::size_t size, bool hmac, std::string_view key,
                   std::string_view message) {
  BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&rawAlgorithm, algorithmName, nullptr,
                                             hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
    return {};
  }
  AlgorithmHandle algorithm(rawAlgorithm);
  // Let CNG keep the hash object's memory (Windows 7 and later).
  BCRYPT_HASH_HANDLE rawHash = nullptr;
  // An empty key is still a key for HMAC; CNG takes a null pointer with size 0.
  auto* keyBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!Succeeded(BCryptCreateHash(algorithm.get(), &rawHash, nullptr, 0,
                                  hmac && !key.empty() ? keyBytes : nullptr,
                                  hmac ? static_cast<ULONG>(key.size()) : 0, 0))) {
    return {};
  }
  HashHandle hash(rawHash);
  // BCryptHashData takes at most a ULONG at a time.
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t at = 0; at < message.size(); at += kChunk) {
    std::string_view piece = message.substr(at, kChunk);
    if (!Succeeded(BCryptHashData(hash.get(),
                                  reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                                  static_cast<ULONG>(piece.size()), 0))) {
      return {};
    }
  }
  std::string digest(size, '\0');
  if (!Succeeded(BCryptFinishHash(hash.get(), reinterpret_cast<PUCHAR>(digest.data()),
                                  static_cast<ULONG>(digest.size()), 0))) {
    return {};
  }
  return digest;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  return Digest(BCRYPT_SHA256_ALGORITHM, 32, false, {}, bytes);
}

std::string Md5(std::string_view bytes) {
  return Digest(BCRYPT_MD5_ALGORITHM, 16, false, {}, bytes);
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  return Digest(BCRYPT_SHA256_ALGORITHM, 32, true, key, message);
}

}  // namespace pelorin::platform
