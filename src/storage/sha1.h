// SHA-1 and HMAC-SHA1, our own small implementation.
//
// Used for request signing only (upload and management tokens); the digests
// are the 20 bytes of the five hash words, each word most significant byte
// first. Inputs and outputs are byte buffers held in std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin {

// Incremental SHA-1. Feed bytes with Update in any pieces, then Finish once;
// the object may be reused after Reset.
class Sha1 {
 public:
  static constexpr std::size_t kDigestSize = 20;
  static constexpr std::size_t kBlockSize = 64;

  Sha1() { Reset(); }
  void Reset();
  void Update(std::string_view bytes);
  // Returns the 20-byte digest of everything fed since the last Reset. The
  // object must be Reset before it is fed again.
  std::string Finish();

 private:
  void Compress(const unsigned char* block);

  std::array<std::uint32_t, 5> state_{};
  std::array<unsigned char, kBlockSize> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t totalBytes_ = 0;
};

// The 20-byte SHA-1 digest of bytes.
std::string Sha1Digest(std::string_view bytes);

// The 20-byte HMAC-SHA1 of message under key (block size 64: a longer key is
// first replaced by its digest; a shorter one is padded with zero bytes).
std::string HmacSha1(std::string_view key, std::string_view message);

}  // namespace pelorin
