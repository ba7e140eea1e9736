// Hashing and encoding for the emulator, over OpenSSL: SHA-1 (incremental),
// HMAC-SHA1, URL-safe Base64, CRC-32, random identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pelorin::emulator {

// Incremental SHA-1. Digest() may be called at any point and leaves the state
// usable for more Update() calls.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(const void* data, std::size_t size);
  std::string Digest() const;  // 20 raw bytes

 private:
  evp_md_ctx_st* ctx_;
};

std::string Sha1Of(std::string_view bytes);
std::string HmacSha1(std::string_view key, std::string_view data);  // 20 raw bytes
// Standard Base64 with '-' and '_' for '+' and '/', padding kept.
std::string UrlSafeBase64(std::string_view bytes);
// Strict decoding: length a multiple of 4, URL-safe alphabet, padding only at
// the end. False on anything else.
bool UrlSafeBase64Decode(std::string_view text, std::string* bytes);
// CRC-32 (IEEE), continuing from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);
// `bytes` random bytes in URL-safe Base64 without padding.
std::string RandomId(std::size_t bytes);
// Etag from the SHA-1 digests of the 4 MiB blocks in order (one digest: the
// content fits one block).
std::string EtagFromBlockDigests(std::string_view concatenatedDigests, std::size_t blocks);

}  // namespace pelorin::emulator
