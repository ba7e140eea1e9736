// Management signatures, deletion, listing and the public download domain.
#include "emulator_client.h"

namespace pelorin::test {
namespace {

// Encodes "bucket:key", the entry form that the delete path takes.
std::string Entry(const std::string& bucket, const std::string& key) { return UrlSafeBase64(bucket + ":" + key); }

// Uses a token scoped to bucket:key. The ASSERT returns from Store only, not from the calling
// test; t is unused.
void Store(EmulatorTest& t, const EmulatorAccount& a, const std::string& key, const std::string& content) {
  Reply r = UploadBlocks(Servers::Get(), Token(a, a.bucket + ":" + key), content, &key);
  ASSERT_EQ(r.status, 200) << key << " " << r;
  (void)t;
}

// The key "k" is never stored, so a request that passes the signature check reaches the delete and
// gets 612, while a failed check gets 401.
TEST_F(EmulatorTest, ManagementSignatureCoversPathQueryAndFormBody) {
  const std::string path = "/delete/" + Entry(acct_.bucket, "k");
  auto manage = Client(S().ManageHost());
  struct Case {
    const char* name;
    std::string authorization;
    std::string body;
    const char* type;
    int status;
  } cases[] = {
      {"missing", "", "", "application/x-www-form-urlencoded", 401},
      {"upload_scheme", "UpToken " + QBoxAuthorization(acct_, path).substr(5), "", "application/x-www-form-urlencoded",
       401},
      {"other_path", QBoxAuthorization(acct_, path + "x"), "", "application/x-www-form-urlencoded", 401},
      {"unknown_key", QBoxAuthorization({RandomKey(), acct_.secretKey, ""}, path), "",
       "application/x-www-form-urlencoded", 401},
      {"other_secret", QBoxAuthorization({acct_.accessKey, Servers::SecondAccount().secretKey, ""}, path), "",
       "application/x-www-form-urlencoded", 401},
      {"form_body_unsigned", QBoxAuthorization(acct_, path), "a=1", "application/x-www-form-urlencoded", 401},
      {"form_body_signed", QBoxAuthorization(acct_, path, "a=1"), "a=1", "application/x-www-form-urlencoded", 612},
      // Only a form body is signed.
      {"other_body_signed", QBoxAuthorization(acct_, path, "a=1"), "a=1", "text/plain", 401},
      {"other_body_unsigned", QBoxAuthorization(acct_, path), "a=1", "text/plain", 612},
      {"good", QBoxAuthorization(acct_, path), "", "application/x-www-form-urlencoded", 612},
  };
  // Each case posts with its own Authorization header, or none when the string is empty.
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
    Reply r = ToReply(manage.Post(path.c_str(), h, c.body, c.type));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r;
    // Every rejected signature reports the same error text.
    if (c.status == 401) {
      EXPECT_EQ(r.Error(), "bad token") << c.name;
    }
  }
  // Blanks between the colon and the scheme are skipped (the header is
  // written by hand so nothing normalises it).
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                    "Authorization:  " + QBoxAuthorization(acct_, path) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Two blanks after "Authorization:" must still be accepted; the expected 612 shows the signature
  // check passed.
  EXPECT_EQ(RawExchange(S().ManageHost(), raw).rfind("HTTP/1.1 612 ", 0), 0u);
}

TEST_F(EmulatorTest, DeleteRemovesTheObject) {
  Store(*this, acct_, "gone.txt", "bye");
  const std::string path = "/delete/" + Entry(acct_.bucket, "gone.txt");
  Reply r = Managed(S().ManageHost(), acct_, path);
  EXPECT_EQ(r.status, 200) << r;
  // A successful delete returns an empty body.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Download(S(), "/gone.txt").status, 404);
  EXPECT_EQ(Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket).body,
            "{\"commonPrefixes\":[],\"items\":[]}");

  Reply again = Managed(S().ManageHost(), acct_, path);
  // Deleting the same key again gives 612.
  EXPECT_EQ(again.status, 612);
  EXPECT_EQ(again.Error(), "no such file or directory");
  Reply otherBucket = Managed(S().ManageHost(), acct_, "/delete/" + Entry(Servers::SecondAccount().bucket, "x"));
  // Another account's bucket gets 631, the same as a bucket that does not exist.
  EXPECT_EQ(otherBucket.status, 631) << "a bucket of another account";
  EXPECT_EQ(otherBucket.Error(), "no such bucket");
  EXPECT_EQ(Managed(S().ManageHost(), acct_, "/delete/" + Entry("nope", "x")).status, 631);
  // An entry without a colon, or a path that is not valid base64, gets 400.
  EXPECT_EQ(Managed(S().ManageHost(), acct_, "/delete/" + UrlSafeBase64("no-colon")).status, 400);
  EXPECT_EQ(Managed(S().ManageHost(), acct_, "/delete/***").status, 400);
}

class ListingTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // These keys cover nested and sibling prefixes and one key of non-ASCII bytes, which sorts
    // after all the ASCII keys.
    for (const char* k : {"a/1", "a/2", "a/b/3", "b", "c/x/y", "c/z", "d", "\xE4\xB8\xAD/\xE6\x96\x87"})
      Store(*this, acct_, k, std::string("content of ") + k);
  }
  // Follows the markers to the end: every key and common prefix, in order.
  std::vector<std::string> All(const std::string& query, int* pages) {
    // Starts with an empty marker and follows each returned marker until it is empty. The page
    // count stops at 20, so a marker that never empties cannot loop for ever.
    std::vector<std::string> seen;
    std::string marker;
    *pages = 0;
    do {
      Reply r = Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket + "&marker=" + marker + query);
      EXPECT_EQ(r.status, 200) << r;
      if (r.status != 200 || ++*pages > 20) break;
      for (const auto& p : r.doc.Find("commonPrefixes")->items) seen.push_back("P:" + p.text);
      for (const auto& it : r.doc.Find("items")->items) seen.push_back(it.StringOr("key", ""));
      marker = r.Str("marker");
    } while (!marker.empty());
    return seen;
  }
};

// With limit=3 the eight keys come in pages of 3, 3 and 2, so 3 pages. With limit=1 and delimiter,
// the five entries (a/, b, c/, d, and the non-ASCII prefix) take one page each, in byte order.
TEST_F(ListingTest, PagesFollowByteOrderAndFoldCommonPrefixes) {
  const std::string zh = "\xE4\xB8\xAD/\xE6\x96\x87";
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> expected;
    int pages;
  } cases[] = {
      {"everything", "", {"a/1", "a/2", "a/b/3", "b", "c/x/y", "c/z", "d", zh}, 1},
      {"pages_of_three", "&limit=3", {"a/1", "a/2", "a/b/3", "b", "c/x/y", "c/z", "d", zh}, 3},
      {"limit_zero_is_all", "&limit=0", {"a/1", "a/2", "a/b/3", "b", "c/x/y", "c/z", "d", zh}, 1},
      {"prefix", "&prefix=a/", {"a/1", "a/2", "a/b/3"}, 1},
      // Within a page the common prefixes are listed before the items.
      {"delimiter", "&delimiter=/", {"P:a/", "P:c/", "P:" + zh.substr(0, 4), "b", "d"}, 1},
      {"delimiter_one_per_page", "&limit=1&delimiter=/", {"P:a/", "b", "P:c/", "d", "P:" + zh.substr(0, 4)}, 5},
      {"prefix_and_delimiter", "&prefix=a/&delimiter=/", {"P:a/b/", "a/1", "a/2"}, 1},
      {"percent_encoded_prefix", "&prefix=%E4%B8%AD", {zh}, 1},
      {"nothing_matches", "&prefix=zz", {}, 1},
  };
  for (const auto& c : cases) {
    int pages = 0;
    EXPECT_EQ(All(c.query, &pages), c.expected) << c.name;
    EXPECT_EQ(pages, c.pages) << c.name;
  }
}

TEST_F(ListingTest, ItemsCarryTheObjectsFacts) {
  Reply r = Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket + "&prefix=b", "GET");
  ASSERT_EQ(r.status, 200) << r;
  // A complete listing has no "marker" field at all, not an empty one.
  EXPECT_EQ(r.doc.Find("marker"), nullptr) << "a complete listing has no marker";
  const auto& items = r.doc.Find("items")->items;
  ASSERT_EQ(items.size(), 1u);
  const std::string content = "content of b";
  EXPECT_EQ(items[0].StringOr("hash", ""), ContentHash(content));
  // "content of b" is 12 bytes.
  EXPECT_EQ(items[0].NumberOr("fsize", 0), static_cast<double>(content.size()));
  EXPECT_EQ(items[0].StringOr("mimeType", ""), "text/plain");
  EXPECT_EQ(items[0].NumberOr("type", -1), 0);
  // putTime counts 100 ns units, so seconds are multiplied by 1e7; the 600e7 tolerance allows 600
  // s.
  double now100ns = static_cast<double>(std::time(nullptr)) * 1e7;
  EXPECT_NEAR(items[0].NumberOr("putTime", 0), now100ns, 600e7);
}

TEST_F(ListingTest, BadListingRequests) {
  struct Case {
    const char* name;
    std::string query;
    int status;
  } cases[] = {
      {"no_bucket", "", 631},
      {"unknown_bucket", "bucket=nope", 631},
      {"other_accounts_bucket", "bucket=" + Servers::SecondAccount().bucket, 631},
      {"limit_too_large", "bucket=" + acct_.bucket + "&limit=1001", 400},
      {"limit_negative", "bucket=" + acct_.bucket + "&limit=-1", 400},
      {"bad_marker", "bucket=" + acct_.bucket + "&marker=%%%", 400},
      {"forged_marker", "bucket=" + acct_.bucket + "&marker=" + UrlSafeBase64("Zb"), 400},
  };
  for (const auto& c : cases) {
    Reply r = Managed(S().ListHost(), acct_, "/list?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r;
  }
  // The signature covers the query as sent, before decoding.
  std::string sent = "/list?bucket=" + acct_.bucket + "&prefix=%61";
  httplib::Headers h = {{"Authorization", QBoxAuthorization(acct_, "/list?bucket=" + acct_.bucket + "&prefix=a")}};
  EXPECT_EQ(ToReply(Client(S().ListHost()).Get(sent.c_str(), h)).status, 401);
}

TEST_F(EmulatorTest, DownloadDomainServesObjectsByPercentEncodedKey) {
  // The space, '+' and '%' in this key come out of Percent as %20, %2B and %25.
  const std::string key = "\xE5\x9B\xBE\xE7\x89\x87/a b+c%.png";
  Store(*this, acct_, key, "\x89PNG\r\n\x1a\npixels");
  Reply got = Download(S(), "/" + Percent(key));
  ASSERT_EQ(got.status, 200) << got;
  EXPECT_EQ(got.body, "\x89PNG\r\n\x1a\npixels");
  EXPECT_EQ(got.headers.find("Content-Type")->second, "image/png");
  Reply head = Download(S(), "/" + Percent(key), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // 14 is the body length: 8 header bytes plus "pixels".
  EXPECT_EQ(head.headers.find("Content-Length")->second, "14");
  // HEAD and GET of the same object must return the same ETag.
  EXPECT_EQ(head.headers.find("ETag")->second, got.headers.find("ETag")->second);
  EXPECT_EQ(Download(S(), "/missing.png").status, 404);
  EXPECT_EQ(Download(S(), "/missing.png", "HEAD").status, 404);
}

}  // namespace
}  // namespace pelorin::test
