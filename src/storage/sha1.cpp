/*
 * Computes SHA-1 incrementally, with HMAC-SHA1 built on top of it. Update packs input into 64-byte
 * blocks, staging a partial block in buffer_ and passing full ones to Compress, which folds each
 * into the five state words. totalBytes_ counts the message length for the padding. Finish pads
 * through Update itself and serialises the state, after which Reset must run before new input.
 * HmacSha1 runs two Sha1 passes over pads derived from the key.
 */
#include "storage/sha1.h"

#include <algorithm>
#include <cstring>

namespace pelorin {
namespace {

std::uint32_t RotateLeft(std::uint32_t value, int bits) {
  // Called here only with 1, 5 and 30, so neither shift reaches 32.
  return (value << bits) | (value >> (32 - bits));
}

}  // namespace

void Sha1::Reset() {
  state_ = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  buffered_ = 0;
  totalBytes_ = 0;
}

void Sha1::Compress(const unsigned char* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Each word is read big-endian from four block bytes.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    // The sums wrap modulo 2^32, as the round arithmetic requires.
    const std::uint32_t temp = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = temp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::Update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  totalBytes_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, kBlockSize - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    // Example: buffered_ 60 and 10 new bytes take 4, compress the filled block, and leave 6 bytes
    // to be staged below.
    if (buffered_ < kBlockSize) return;
    Compress(buffer_.data());
    buffered_ = 0;
  }
  // Whole blocks are compressed straight from the input without copying.
  while (size >= kBlockSize) {
    Compress(data);
    data += kBlockSize;
    size -= kBlockSize;
  }
  if (size > 0) {
    std::memcpy(buffer_.data(), data, size);
    buffered_ = size;
  }
}

std::string Sha1::Finish() {
  const std::uint64_t totalBits = totalBytes_ * 8;
  // Padding: 0x80, zeros up to 56 mod 64, then the bit length big-endian.
  unsigned char pad[kBlockSize + 8] = {0x80};
  // Example: buffered_ 55 needs 1 pad byte plus 8 length bytes to end one block; buffered_ 56
  // needs 64, so the length lands in a second block.
  const std::size_t padLength = (buffered_ < 56) ? (56 - buffered_) : (120 - buffered_);
  unsigned char lengthBytes[8];
  for (int i = 0; i < 8; ++i) {
    lengthBytes[i] = static_cast<unsigned char>(totalBits >> (56 - 8 * i));
  }
  // The padding passes through Update, which counts it; restoring keeps totalBytes_ equal to the
  // message length.
  const std::uint64_t savedTotal = totalBytes_;
  Update(std::string_view(reinterpret_cast<const char*>(pad), padLength));
  Update(std::string_view(reinterpret_cast<const char*>(lengthBytes), 8));
  totalBytes_ = savedTotal;
  std::string digest(kDigestSize, '\0');
  for (std::size_t i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<char>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<char>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<char>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<char>(state_[i]);
  }
  return digest;
}

std::string Sha1Digest(std::string_view bytes) {
  Sha1 sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::string HmacSha1(std::string_view key, std::string_view message) {
  std::string block(Sha1::kBlockSize, '\0');
  // A key of exactly 64 bytes is used as is; only longer ones are hashed to 20 bytes, with the
  // rest of the block staying zero.
  if (key.size() > Sha1::kBlockSize) {
    const std::string hashedKey = Sha1Digest(key);
    std::memcpy(block.data(), hashedKey.data(), hashedKey.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::string innerPad = block, outerPad = block;
  for (std::size_t i = 0; i < Sha1::kBlockSize; ++i) {
    innerPad[i] = static_cast<char>(innerPad[i] ^ 0x36);
    outerPad[i] = static_cast<char>(outerPad[i] ^ 0x5C);
  }
  Sha1 inner;
  inner.Update(innerPad);
  inner.Update(message);
  const std::string innerDigest = inner.Finish();
  // The outer pass hashes the outer pad followed by the 20-byte inner digest.
  Sha1 outer;
  outer.Update(outerPad);
  outer.Update(innerDigest);
  return outer.Finish();
}

}  // namespace pelorin
