/*
 * Wraps OpenSSL for SHA-1, HMAC-SHA1 and random bytes, and implements URL-safe Base64 encoding
 * with strict decoding. It also computes CRC-32 with slicing-by-8 tables, switching to a
 * carry-less-multiply folding path on x86-64 CPUs that report PCLMUL and SSE4.1. Sha1 owns one
 * digest context for its whole lifetime. Sha1Of, RandomId and EtagFromBlockDigests are built from
 * these pieces, and the last two finish through UrlSafeBase64. The CRC tables and the CPU check
 * are set up once during static initialization and are only read afterwards.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelorin::emulator {

// Throws if the context cannot be allocated or initialised, so every constructed Sha1 holds a
// ready context.
Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) throw std::runtime_error("sha1");
}
Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::Update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }

// Finalizes a copy of the context rather than ctx_ itself. That is why the method can be const,
// and why later Update() calls continue the same running hash.
std::string Sha1::Digest() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha1Of(std::string_view bytes) {
  Sha1 s;
  s.Update(bytes.data(), bytes.size());
  return s.Digest();
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key length is narrowed to int for OpenSSL, while the data length is passed unchanged.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string UrlSafeBase64(std::string_view bytes) {
  // Sized for whole padded groups: 5 input bytes give 4*((5+2)/3) = 8 characters. Empty input
  // skips the encoder and yields an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = bytes.empty() ? 0
                        : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  // Only these two characters differ from the standard alphabet; '=' padding is left in place.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

bool UrlSafeBase64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  // Earlier groups are appended before a later group is checked, so a failure partway through can
  // leave a decoded prefix in bytes.
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + static_cast<std::size_t>(j)];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || j < 2) return false;
        ++pad;
        v[j] = 0;
        continue;
      }
      // A data character after '=' in the same group fails, so padding can only be trailing.
      if (pad) return false;
      v[j] = value(c);
      if (v[j] < 0) return false;
    }
    // Packs four 6-bit values into 24 bits. For "QQ==", v is 16,16,0,0 and n is 0x410000, so pad 2
    // keeps only the top byte, 0x41.
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    bytes->push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) bytes->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) bytes->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

namespace {
// Slicing-by-8 tables: CRC-32 at memory speed on the upload path.
struct CrcTables {
  // t[0][i] is the CRC contribution of byte i, and t[s][i] is that of byte i followed by s zero
  // bytes, which lets one step consume eight bytes.
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
const CrcTables kCrc;
}  // namespace

#if defined(__x86_64__)
// CRC-32 by carry-less multiplication (folding four 128-bit lanes, then
// Barrett reduction), for the upload path. `crc` is the inverted state; `size`
// is at least 64 and a multiple of 16. Returns the inverted state.
#define PELORIN_CLMUL __attribute__((target("pclmul,sse4.1")))
PELORIN_CLMUL inline __m128i Load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// acc folded forward by 128 bits with the constants k, plus next.
PELORIN_CLMUL inline __m128i Fold128(__m128i acc, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

PELORIN_CLMUL std::uint32_t Crc32Folded(std::uint32_t crc, const unsigned char* buf,
                                                                    std::size_t size) {
  alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = Load128(buf), x2 = Load128(buf + 16), x3 = Load128(buf + 32), x4 = Load128(buf + 48);
  // The incoming state is mixed only into the low 32 bits of the first lane, just as the table
  // path XORs crc into the first four bytes.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  size -= 64;
  // Four independent lanes each advance 16 bytes per iteration, 64 bytes in total.
  while (size >= 64) {
    x1 = Fold128(x1, x0, Load128(buf));
    x2 = Fold128(x2, x0, Load128(buf + 16));
    x3 = Fold128(x3, x0, Load128(buf + 32));
    x4 = Fold128(x4, x0, Load128(buf + 48));
    buf += 64;
    size -= 64;
  }
  // Lanes two to four are folded into the first using a second constant pair, and leftover 16-byte
  // blocks follow one at a time. With 96 bytes, 32 remain after the first load, so the 64-byte
  // loop is skipped and the 16-byte loop runs twice.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold128(x1, x0, x2);
  x1 = Fold128(x1, x0, x3);
  x1 = Fold128(x1, x0, x4);
  while (size >= 16) {
    x1 = Fold128(x1, x0, Load128(buf));
    buf += 16;
    size -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, x0, 0x00), x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The reduced 32-bit state sits in the second dword.
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Evaluated once at startup; when false, Crc32 uses only the table loops.
const bool kHaveClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif

// Inverting on entry and on exit lets a caller pass a previous result to continue, or 0 to start.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = kCrc.t;
  crc = ~crc;
#if defined(__x86_64__)
  if (kHaveClmul && size >= 64) {
    // Passes the folding path the largest multiple of 16, which is at least 64 here. For 100 bytes
    // it takes 96, and the table loops finish the last 4.
    std::size_t n = size & ~std::size_t{15};
    crc = Crc32Folded(crc, p, n);
    p += n;
    size -= n;
  }
#endif
  while (size >= 8) {
    // Bytes are assembled little-endian by hand, so the result does not depend on host byte order.
    // Only the first four bytes combine with crc; the last four go straight through the tables.
    std::uint32_t a = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string RandomId(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  std::string id = UrlSafeBase64(raw);
  while (!id.empty() && id.back() == '=') id.pop_back();
  return id;
}

// Each branch prefixes one marker byte to a 20-byte digest, giving 21 bytes that encode to 28
// characters with no padding. Zero blocks use the SHA-1 of empty input. One block uses the given
// digest unchanged. More blocks hash the concatenated digests under a different marker.
std::string EtagFromBlockDigests(std::string_view digests, std::size_t blocks) {
  if (blocks == 0) return UrlSafeBase64(std::string(1, '\x16') + Sha1Of({}));
  if (blocks == 1) return UrlSafeBase64(std::string(1, '\x16') + std::string(digests));
  return UrlSafeBase64(std::string(1, static_cast<char>(0x96)) + Sha1Of(digests));
}

}  // namespace pelorin::emulator
