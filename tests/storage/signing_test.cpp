// SHA-1, HMAC-SHA1, Base64 and the epoch clock text: published vectors,
// cross-checks against OpenSSL, and the time-zone regression.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sha1.h"
#include "storage/block/signing.h"

namespace pelorin {
namespace {

// Lower-case hex, high nibble first, two digits per byte, in the form the digest literals use.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads the hex two digits at a time; an odd last digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string OpenSslBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, hence the extra byte that
  // resize then drops: 20 bytes get a 29-byte buffer and come back as 28 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The callers seed their engines with fixed numbers, so every random input is the same from run to
// run.
std::string RandomBytes(std::mt19937& rng, std::size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(byte(rng));
  return out;
}

TEST(Sha1Test, PublishedVectors) {
  // The empty input is all padding; 56 bytes leave no room for the length in the first 64-byte
  // block, so padding spills into a second; a million bytes run through many blocks.
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Sha1Digest(c.input)), c.digest) << c.name;
  }
}

// Feeding the input in pieces must give the same digest as one call, across
// every split of the 64-byte block and the 55/56-byte padding boundary.
TEST(Sha1Test, PiecesAgreeWithOneCall) {
  std::mt19937 rng(7);
  const std::string input = RandomBytes(rng, 300);
  // The split runs from 0 through 300 inclusive, so each piece is empty once and every offset
  // inside a 64-byte block is a cut.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    Sha1 sha;
    sha.Update(std::string_view(input).substr(0, split));
    sha.Update(std::string_view(input).substr(split));
    ASSERT_EQ(Hex(sha.Finish()), Hex(Sha1Digest(input))) << "split at " << split;
  }
}

TEST(Sha1Test, AgreesWithOpenSslOnEveryLengthUpTo200) {
  std::mt19937 rng(1);
  // Lengths 0 to 200 cover the 55/56 padding turn, exact 64-byte blocks and inputs of up to four
  // blocks after padding.
  for (std::size_t size = 0; size <= 200; ++size) {
    const std::string input = RandomBytes(rng, size);
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected);
    ASSERT_EQ(Hex(Sha1Digest(input)),
              Hex(std::string(reinterpret_cast<char*>(expected), SHA_DIGEST_LENGTH)))
        << "length " << size;
  }
}

TEST(HmacSha1Test, Rfc2202VectorsInBase64) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* digestHex;
  } cases[] = {
      {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", std::string(20, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  // Each expected digest is given in hex and compared through OpenSslBase64, so one check covers
  // both the HMAC and its Base64 text.
  for (const Case& c : cases) {
    // A 20-byte HMAC-SHA1 digest takes 28 Base64 characters: seven groups of 4, the last holding
    // two bytes and so ending in a single '='.
    const std::string base64 = HmacSha1Base64(c.key, c.data);
    EXPECT_EQ(base64, OpenSslBase64(Unhex(c.digestHex))) << "RFC 2202 case " << c.name;
    EXPECT_EQ(base64.size(), 28u) << c.name;
    EXPECT_EQ(base64.back(), '=') << c.name;
  }
}

// Keys around the block size: 64 bytes enter unchanged, 65 are hashed first.
// A wrong boundary shows as a mismatch with OpenSSL at exactly one length.
TEST(HmacSha1Test, AgreesWithOpenSslForKeysAroundTheBlockSize) {
  std::mt19937 rng(2);
  // The 56 to 72 run brackets the 64-byte block, with empty, short, two-block and larger keys
  // around it.
  std::vector<std::size_t> keySizes = {0, 1, 20, 128, 200};
  for (std::size_t k = 56; k <= 72; ++k) keySizes.push_back(k);
  for (std::size_t keySize : keySizes) {
    const std::string key = RandomBytes(rng, keySize);
    // Messages step by 1 for keys of 64 and 65 bytes and by 37 otherwise, giving lengths 0, 37,
    // 74, 111, 148 and 185.
    for (std::size_t size = 0; size <= 200; size += (keySize == 64 || keySize == 65) ? 1 : 37) {
      const std::string message = RandomBytes(rng, size);
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int expectedSize = 0;
      HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected,
           &expectedSize);
      ASSERT_EQ(Hex(HmacSha1(key, message)),
                Hex(std::string(reinterpret_cast<char*>(expected), expectedSize)))
          << "key " << keySize << " bytes, message " << size << " bytes";
    }
  }
  // An empty key and an empty message still sign to a full 28-character Base64 digest.
  EXPECT_EQ(HmacSha1Base64("", "").size(), 28u);
}

TEST(Base64Test, Rfc4648VectorsAndOpenSsl) {
  struct Case {
    std::string input;
    const char* expected;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) EXPECT_EQ(Base64Encode(c.input), c.expected) << c.input;

  std::mt19937 rng(3);
  // Every length from 0 to 200 runs through all three padding cases many times over.
  for (std::size_t size = 0; size <= 200; ++size) {
    const std::string input = RandomBytes(rng, size);
    ASSERT_EQ(Base64Encode(input), OpenSslBase64(input)) << "length " << size;
  }
}

TEST(MakeUrlSafeTest, RewritesPlusAndSlashOnly) {
  EXPECT_EQ(MakeUrlSafe("a+b/c=d=="), "a-b_c=d==");
  // The three bytes are picked so their Base64 is made only of '+' and '/', both of which are
  // rewritten.
  EXPECT_EQ(MakeUrlSafe(Base64Encode("\xfb\xff\xbf")), "-_-_");
  EXPECT_EQ(MakeUrlSafe(""), "");
}

TEST(EpochTimeTextTest, FixedWidthFields) {
  struct Case {
    std::int64_t millis;
    bool seconds;
    const char* expected;
  } cases[] = {
      {1700000000123, true, "1700000000"},  {1700000000123, false, "1700000000123"},
      {1700000000007, false, "1700000000007"}, {1700000000999, true, "1700000000"},
      {5000, true, "5000000000"},             {5042, false, "5042000000000"},
  };
  // Whole seconds truncate, so ...999 ms still prints ...000 seconds; millisecond text keeps three
  // fraction digits, so 7 ms shows as 007; the small values check that seconds text stays ten
  // characters and millisecond text thirteen.
  for (const Case& c : cases) {
    EXPECT_EQ(EpochTimeTextAt(c.millis, c.seconds), c.expected)
        << c.millis << (c.seconds ? " seconds" : " millis");
  }
}

// Regression: the deadline clock counted from local 08:00 of 1970-01-01, so
// outside UTC+8 every token was off by hours. The text must be the Unix time
// whatever the zone.
TEST(EpochTimeTextTest, IsUnixTimeInEveryZone) {
  // TZ is saved first so the process's zone can be restored after the loop, whether it was set or
  // not.
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT", "NZST-12"}) {
    setenv("TZ", zone, 1);
    // tzset makes the C library read TZ again; without it the new zone might not take effect.
    tzset();
    // Reading the clock before and after brackets the text, which holds whole seconds and so must
    // lie between the two readings.
    const std::time_t before = std::time(nullptr);
    const long long text = std::stoll(EpochTimeText(true));
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(text, before) << zone;
    EXPECT_LE(text, after) << zone;
  }
  // A TZ that was unset before is unset again rather than set to an empty string.
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace pelorin
