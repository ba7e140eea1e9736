// Form upload, deletion and listing against the emulator, and keys with
// Chinese characters and blanks going the whole way round.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/json_object.h"
#include "storage/block/signing.h"
#include "storage_fixture.h"

namespace pelorin {
namespace {

using test::EmulatorTest;
using test::LoggedRequest;

// The keys (UTF-8) of a listing reply (a text).
std::vector<std::string> ListedKeys(const std::string& reply) {
  // A reply that fails to parse gives no keys; each items[i].key comes back as text and is turned
  // into UTF-8 so it compares with the UTF-8 literals.
  JsonObject json;
  std::vector<std::string> keys;
  if (!json.Parse(reply)) return keys;
  for (int i = 0, n = json.GetCount("items"); i < n; ++i) {
    keys.push_back(TextToUtf8(json.GetText("items[" + std::to_string(i) + "].key")));
  }
  return keys;
}

class ServiceTest : public EmulatorTest {};

TEST_F(ServiceTest, FormUploadStoresUnderUtf8Key) {
  const std::string keyUtf8 = "表单 upload.png";
  const std::string data = test::Content(1000);
  StorageClient client = test::EmulatorClient();
  int status = 0;
  // A token made without a key lets any key be stored; the reply is the token's return body,
  // naming the key and the content hash.
  const std::string reply =
      client.FormUpload(client.MakeUploadToken(), Utf8ToText(keyUtf8), data, &status);
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(TextToUtf8(reply),
            "{\"name\":\"" + keyUtf8 + "\",\"hash\":\"" + test::ContentHash(data) + "\"}");
  EXPECT_TRUE(test::DownloadKey(keyUtf8).body == data);

  // A token under another secret is refused, and the refusal is the reply.
  StorageClient stranger = client;
  // The copy keeps hosts and bucket and only the secret differs, so the signature check alone
  // refuses the upload.
  stranger.SetAccount(client.accessKey(), "wrong-secret", client.bucket());
  EXPECT_EQ(stranger.FormUpload(stranger.MakeUploadToken(), "x.png", "x", &status),
            "{\"error\":\"bad token\"}");
  EXPECT_EQ(status, 401);
}

// A token made for a key is accepted for exactly that key, backslashes too.
TEST_F(ServiceTest, TokenForAKeyWithBackslashesIsAccepted) {
  StorageClient client = test::EmulatorClient();
  // Keys go in as text without conversion, and DownloadKey wants UTF-8, hence TextToUtf8 below;
  // each token is scoped to its own key, so any mismatch between the policy's scope and the key
  // refuses the upload.
  for (const std::string key : {"a\\b.txt", "a\\q.txt", "dir\\", "\xD5\x5C.png"}) {
    int status = 0;
    const std::string reply = client.FormUpload(client.MakeUploadToken(key), key, "x", &status);
    EXPECT_EQ(status, 200) << key << ": " << reply;
    EXPECT_TRUE(test::DownloadKey(TextToUtf8(key)).body == "x") << key;
  }
}

// Each form upload draws a fresh boundary of ten letters a-z.
TEST(RandomTest, BoundariesAreFreshLowerCaseLetters) {
  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string boundary = RandomLetters(10);
    ASSERT_EQ(boundary.size(), 10u);
    EXPECT_EQ(boundary.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << boundary;
    seen.push_back(boundary);
  }
  // After sorting, std::unique returns end only when no two neighbours are equal, that is when all
  // 20 boundaries differ.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a boundary came twice";
  // {97,122} is the letter range, {5,5} a single value and {-3,3} crosses zero; a high of 0 is
  // checked only against INT_MAX, so {0,0} accepts any non-negative value.
  struct Range {
    int low, high;
  } ranges[] = {{97, 122}, {5, 5}, {-3, 3}, {0, 0}};
  for (const Range& r : ranges) {
    for (int i = 0; i < 200; ++i) {
      const int value = RandomInRange(r.low, r.high);
      const int high = r.high == 0 ? 2147483647 : r.high;
      ASSERT_GE(value, r.low) << r.low << ".." << r.high;
      ASSERT_LE(value, high) << r.low << ".." << r.high;
    }
  }
}

TEST_F(ServiceTest, DeleteSignsItsPathAndReportsTheService) {
  StorageClient client = test::EmulatorClient();
  const test::EmulatorAccount& account = test::Servers::Account();
  ASSERT_EQ(client.FormUpload(client.MakeUploadToken(), "gone.png", "x").empty(), false);
  // Clearing after the upload leaves only the two deletes in the manage log.
  test::Servers::Get().ClearRequests();

  int status = 0;
  // A delete answers with an empty body and 200; the repeat gets the service's 612 and its error
  // reply, passed through as they came.
  EXPECT_EQ(client.DeleteKey("gone.png", &status), "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(client.DeleteKey("gone.png", &status), "{\"error\":\"no such file or directory\"}");
  EXPECT_EQ(status, 612);

  const std::vector<LoggedRequest> requests = test::RequestsTo("manage");
  ASSERT_EQ(requests.size(), 2u);
  // The target is /delete/ plus the URL-safe Base64 of "bucket:key", and the Authorization header
  // must be the signature of exactly that path.
  const std::string path = "/delete/" + test::UrlSafeBase64(account.bucket + ":gone.png");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, path);
  EXPECT_EQ(requests[0].Header("Authorization"), test::QBoxAuthorization(account, path));
  EXPECT_EQ(test::DownloadKey("gone.png").status, 404);
}

// Regression: list values went into the query unescaped, so a prefix holding
// "&", "=", "#", "%" or a blank asked for something else.
TEST_F(ServiceTest, ListPrefixesAreEscaped) {
  StorageClient client = test::EmulatorClient();
  // Both "a&b" and its percent-encoded form "a%26b" are stored, so a prefix that reaches the
  // service altered lists a different set of keys.
  const std::vector<std::string> stored = {"a&b=c#d%e f/1.png", "a&b=c#d%e f/2.png", "a&b",
                                           "a", "a%26b"};
  for (const std::string& key : stored) {
    int status = 0;
    client.FormUpload(client.MakeUploadToken(), key, key, &status);
    ASSERT_EQ(status, 200) << key;
  }
  // Unescaped, "a&" would be cut at the '&' to "a" and also match "a" and "a%26b"; expected keys
  // are in byte order, so '%' (0x25) sorts before '&' (0x26) and "a&b" before its longer
  // extensions.
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"a&b=c#d%e f/", {"a&b=c#d%e f/1.png", "a&b=c#d%e f/2.png"}},
      {"a&", {"a&b", "a&b=c#d%e f/1.png", "a&b=c#d%e f/2.png"}},
      {"a%", {"a%26b"}},
      {"", {"a", "a%26b", "a&b", "a&b=c#d%e f/1.png", "a&b=c#d%e f/2.png"}},
  };
  for (const Case& c : cases) {
    int status = 0;
    // A limit of 0 here returns every key under the prefix in one reply.
    const std::string reply = client.ListKeys("", 0, c.prefix, "", &status);
    EXPECT_EQ(status, 200) << c.prefix << ": " << reply;
    EXPECT_EQ(ListedKeys(reply), c.keys) << "prefix '" << c.prefix << "'";
  }
  // Paging: a limit of 2 gives a marker that continues where the page ended.
  int status = 0;
  std::string reply = client.ListKeys("", 2, "", "", &status);
  EXPECT_EQ(ListedKeys(reply), (std::vector<std::string>{"a", "a%26b"}));
  JsonObject page;
  ASSERT_TRUE(page.Parse(reply));
  // The marker taken from the first page's JSON resumes after "a%26b", so the second page starts
  // at "a&b".
  reply = client.ListKeys(page.GetText("marker"), 2, "", "", &status);
  EXPECT_EQ(ListedKeys(reply), (std::vector<std::string>{"a&b", "a&b=c#d%e f/1.png"}));
}

TEST_F(ServiceTest, ChineseKeysWithBlanksGoTheWholeWayRound) {
  const std::string keys[] = {"图片 1.png", "文件夹/子 目录/图 片.png", " 前后空格 "};
  StorageClient client = test::EmulatorClient();
  for (const std::string& keyUtf8 : keys) {
    const std::string key = Utf8ToText(keyUtf8);
    // Seeding by the key's byte length gives each key different content, so a download of the
    // wrong object shows.
    const std::string content = test::Content(5000, static_cast<unsigned>(keyUtf8.size()));
    test::ScratchFile file(content);
    std::string reply;
    ASSERT_TRUE(client.UploadFile(file.path(), key, &reply)) << keyUtf8 << ": " << reply;
    EXPECT_EQ(TextToUtf8(reply),
              "{\"name\":\"" + keyUtf8 + "\",\"hash\":\"" + test::ContentHash(content) + "\"}");

    int status = 0;
    // Listing with the key itself as prefix must give just that key, blanks at either end
    // included.
    EXPECT_EQ(ListedKeys(client.ListKeys("", 0, key, "", &status)),
              std::vector<std::string>{keyUtf8});
    EXPECT_TRUE(test::DownloadKey(keyUtf8).body == content) << keyUtf8;

    // After the delete both the listing and the public download must show the key gone.
    client.DeleteKey(key, &status);
    EXPECT_EQ(status, 200) << keyUtf8;
    EXPECT_EQ(ListedKeys(client.ListKeys("", 0, key, "", &status)), std::vector<std::string>{});
    EXPECT_EQ(test::DownloadKey(keyUtf8).status, 404) << keyUtf8;
  }
}

}  // namespace
}  // namespace pelorin
