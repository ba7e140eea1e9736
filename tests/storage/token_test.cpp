// The client's account, the management token and the upload token.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "storage/block/signing.h"
#include "storage/block/storage_client.h"
#include "support/servers.h"

namespace pelorin {
namespace {

constexpr char kAccess[] = "AK_0123456789-abcdefghijklmnopqrstuvwxyz";
constexpr char kSecret[] = "SK_abcdefghijklmnopqrstuvwxyz-0123456789";
constexpr std::int64_t kNowMs = 1700000000250;  // 2023-11-14 22:13:20.250 UTC

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

StorageClient Client(const std::string& bucket = "photos") {
  StorageClient client;
  client.SetHosts(StorageHosts{"up.example.test", "rs.example.test", "rsf.example.test"});
  client.SetAccount(kAccess, kSecret, bucket);
  return client;
}

TEST(StorageAccountTest, UploadHostDefaultsOnlyWhenEmpty) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {{"", "up.example.test"},
               {"127.0.0.1:8080", "127.0.0.1:8080"},
               {" up2.test/ ", " up2.test/ "}};
  for (const Case& c : cases) {
    StorageClient client;
    client.SetHosts(StorageHosts{"up.example.test", "", ""});
    client.SetAccount("a", "s", "b", c.given);
    EXPECT_EQ(client.uploadHost(), c.stored) << "given '" << c.given << "'";
  }
}

TEST(ManagementTokenTest, SignsPathLineFeedAndBody) {
  const StorageClient client = Client();
  const std::string path = "/delete/cGhvdG9zOmEucG5n";
  const std::string expected =
      std::string(kAccess) + ":" + test::UrlSafeBase64(test::HmacSha1(kSecret, path + "\n"));
  EXPECT_EQ(client.MakeManagementToken(path), expected);
  EXPECT_EQ(client.MakeManagementToken(path, ""), expected);
  EXPECT_EQ(client.MakeManagementToken(path, "a=1"),
            std::string(kAccess) + ":" +
                test::UrlSafeBase64(test::HmacSha1(kSecret, path + "\na=1")));
  // Before the account is set the token is ":" and a signature.
  const std::string unset = StorageClient().MakeManagementToken(path);
  EXPECT_EQ(unset.substr(0, 1), ":");
  EXPECT_EQ(unset.size(), 29u);
}

std::string DecodedPolicy(const std::string& token) {
  const std::vector<std::string> parts = Split(token, ':');
  std::string policy;
  if (parts.size() == 3) {
    EXPECT_TRUE(test::UrlSafeBase64Decode(parts[2], &policy));
  }
  return policy;
}

TEST(UploadTokenTest, PolicyTextByteForByteAndSignature) {
  platform::FixedClock clock(kNowMs, 8 * 3600);
  platform::ScopedClock installed(clock);
  struct Case {
    const char* key;
    const char* scope;
  } cases[] = {
      {"", "photos"},
      {"a/b.png", "photos:a/b.png"},
      // The policy names the key exactly: a backslash is escaped, not read as
      // the start of an escape, and so is a quote.
      {"a\\b.txt", "photos:a\\\\b.txt"},
      {"dir\\", "photos:dir\\\\"},
      {"a\"q", "photos:a\\\"q"},
      // 0x5C as the second byte of a GB18030 character is no backslash.
      {"\xD5\x5C.png", "photos:\xE8\xAA\xA0.png"},
  };
  for (const Case& c : cases) {
    const std::string token = Client().MakeUploadToken(c.key);
    const std::vector<std::string> parts = Split(token, ':');
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(parts[0], kAccess);
    EXPECT_EQ(parts[1], test::UrlSafeBase64(test::HmacSha1(kSecret, parts[2])))
        << "the signature covers the encoded policy";
    EXPECT_EQ(parts[2].find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    EXPECT_EQ(DecodedPolicy(token),
              std::string("{\"scope\":\"") + c.scope +
                  "\",\"deadline\":1700003600,\"returnBody\":"
                  "\"{\\\"name\\\":\\\"$(fname)\\\",\\\"hash\\\":\\\"$(etag)\\\"}\"}")
        << "key '" << c.key << "'";
  }
}

// Regression: the deadline used to count from local 08:00 of 1970-01-01, so a
// token made west of UTC+8 was already out of date. The same instant must
// give the same token in every zone.
TEST(UploadTokenTest, DeadlineIsTheSameInEveryZone) {
  std::string first;
  for (int offsetHours : {8, 0, -5, 13}) {
    platform::FixedClock clock(kNowMs, offsetHours * 3600);
    platform::ScopedClock installed(clock);
    const std::string token = Client().MakeUploadToken();
    EXPECT_NE(DecodedPolicy(token).find("\"deadline\":1700003600,"), std::string::npos)
        << "UTC" << offsetHours;
    if (first.empty()) first = token;
    EXPECT_EQ(token, first) << "UTC" << offsetHours;
  }
}

// The service reads the policy as UTF-8; a bucket or key outside ASCII must
// reach it as UTF-8, not in our own code page.
TEST(UploadTokenTest, ScopeOutsideAsciiIsUtf8) {
  platform::FixedClock clock(kNowMs);
  platform::ScopedClock installed(clock);
  const std::string keyGb18030 = "\xCD\xBC\xC6\xAC.png";  // 图片.png
  const std::string policy = DecodedPolicy(Client().MakeUploadToken(keyGb18030));
  EXPECT_NE(policy.find("\"scope\":\"photos:\xE5\x9B\xBE\xE7\x89\x87.png\""), std::string::npos)
      << policy;
}

}  // namespace
}  // namespace pelorin
