// How S3's replies become results: the error codes a real endpoint sends,
// HEAD replies without a body, and a success status that carries an error.
#include <gtest/gtest.h>

#include "storage/s3/s3_client.h"

namespace pelorin::s3 {
namespace {

// Builds a reply that holds only a status and a body, the two things JudgeReply and ReadListReply
// are fed in these tests.
platform::HttpResponse Reply(int status, std::string body) {
  platform::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Wraps a code in an S3 error document. The message carries an escaped ampersand so a test can
// check that entities are decoded: SkewedClockIsNamed expects "said & meant".
std::string ErrorDocument(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
         "</Code><Message>said &amp; meant</Message><RequestId>1</RequestId></Error>";
}

// Each row pairs a status and a body with the expected code and retry flag. Where the body has a
// Code, it decides the result. A 400 becomes an authorization failure for ExpiredToken, a
// retryable service error for RequestTimeout, and a plain service error for InvalidArgument.
TEST(RepliesTest, ErrorCodesBecomeResults) {
  struct Case {
    int status;
    std::string body;
    ResultCode code;
    bool retryable;
  } cases[] = {
      {403, ErrorDocument("InvalidAccessKeyId"), ResultCode::kAuthorization, false},
      {403, ErrorDocument("SignatureDoesNotMatch"), ResultCode::kAuthorization, false},
      {403, ErrorDocument("RequestTimeTooSkewed"), ResultCode::kAuthorization, false},
      {400, ErrorDocument("ExpiredToken"), ResultCode::kAuthorization, false},
      {404, ErrorDocument("NoSuchBucket"), ResultCode::kNotFound, false},
      {404, ErrorDocument("NoSuchUpload"), ResultCode::kNotFound, false},
      {412, ErrorDocument("PreconditionFailed"), ResultCode::kKeyExists, false},
      {503, ErrorDocument("SlowDown"), ResultCode::kServiceError, true},
      {500, ErrorDocument("InternalError"), ResultCode::kServiceError, true},
      {400, ErrorDocument("RequestTimeout"), ResultCode::kServiceError, true},
      {400, ErrorDocument("InvalidArgument"), ResultCode::kServiceError, false},
      {409, ErrorDocument("BucketAlreadyExists"), ResultCode::kServiceError, false},
      // HEAD replies carry no body: the status decides.
      {404, "", ResultCode::kNotFound, false},
      {403, "", ResultCode::kAuthorization, false},
      {412, "", ResultCode::kKeyExists, false},
      {503, "", ResultCode::kServiceError, true},
      {502, "<html>bad gateway</html>", ResultCode::kServiceError, true},
      // A completion can fail after its 200 has gone out.
      {200, ErrorDocument("InternalError"), ResultCode::kServiceError, true},
      {200, "", ResultCode::kOk, false},
      {204, "", ResultCode::kOk, false},
  };
  for (const Case& c : cases) {
    // The rows share one set of expectations, so each failure is labelled with its status and
    // body.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Result r = JudgeReply(Reply(c.status, c.body));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.retryable, c.retryable);
    // The HTTP status passes through unchanged, even for the 200 whose error body turns it into a
    // failure.
    EXPECT_EQ(r.status, c.status);
    // Only failures are checked to keep the raw body in reply; for kOk results that field is not
    // looked at.
    if (!r.ok()) {
      EXPECT_EQ(r.reply, c.body);
    }
  }
}

// Most failures read "Code: Message", with the message's entities decoded. A skewed clock instead
// gets a message that mentions the clock.
TEST(RepliesTest, SkewedClockIsNamed) {
  Result r = JudgeReply(Reply(403, ErrorDocument("RequestTimeTooSkewed")));
  EXPECT_NE(r.message.find("clock"), std::string::npos) << r.message;
  r = JudgeReply(Reply(403, ErrorDocument("SignatureDoesNotMatch")));
  EXPECT_EQ(r.message, "SignatureDoesNotMatch: said & meant");
}

// A response that carries a transport error and no status is judged a transport failure, and it
// may be retried.
TEST(RepliesTest, NoResponseIsATransportFailure) {
  platform::HttpResponse response;
  response.error = platform::TransportError::kConnect;
  Result r = JudgeReply(response);
  EXPECT_EQ(r.code, ResultCode::kTransport);
  EXPECT_TRUE(r.retryable);
}

// ReadListReply fills a ListResult from one ListObjectsV2 page: keys with their sizes, common
// prefixes and the continuation token. The namespace on the root element does not stop it, and
// each key's entities are decoded before the key is turned into text.
TEST(RepliesTest, ListingPages) {
  ListResult page;
  Result r = ReadListReply(
      Reply(200,
            "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/"
            "2006-03-01/\"><Name>b</Name><Prefix>p/</Prefix><KeyCount>2</KeyCount>"
            "<IsTruncated>true</IsTruncated><NextContinuationToken>t+/=</NextContinuationToken>"
            "<Contents><Key>p/\xe4\xb8\xad &amp; b</Key><Size>12</Size></Contents>"
            "<Contents><Key>p/z</Key><Size>0</Size></Contents>"
            "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes></ListBucketResult>"),
      page);
  // These are asserts, not expects, because the indexing below needs a filled page with two keys.
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_EQ(page.keys.size(), 2u);
  EXPECT_EQ(page.keys[0], "p/\xd6\xd0 & b");  // as a text (GB18030)
  EXPECT_EQ(page.sizes[0], 12);
  EXPECT_EQ(page.commonPrefixes, std::vector<std::string>{"p/d/"});
  // The token is kept exactly as sent; its +, / and = are not decoded.
  EXPECT_EQ(page.nextContinuationToken, "t+/=");

  // The last page has no token; a truncated page without one cannot go on.
  EXPECT_TRUE(ReadListReply(Reply(200,
                                  "<ListBucketResult><IsTruncated>false</IsTruncated>"
                                  "</ListBucketResult>"),
                            page)
                  .ok());
  // The page passed in still held the first call's token, so this shows the token is cleared, not
  // kept. An empty token is what tells a listing loop to stop.
  EXPECT_TRUE(page.nextContinuationToken.empty());
  // A truncated page with no token gives the caller nothing to continue from, so it is a bad reply
  // rather than a last page.
  EXPECT_EQ(ReadListReply(Reply(200,
                                "<ListBucketResult><IsTruncated>true</IsTruncated>"
                                "</ListBucketResult>"),
                          page)
                .code,
            ResultCode::kBadReply);
  // A document cut off inside an element is a bad reply, not an empty page.
  EXPECT_EQ(ReadListReply(Reply(200, "<ListBucketResult><Contents>"), page).code,
            ResultCode::kBadReply);
}

TEST(RepliesTest, HostileDocumentsAreRefused) {
  ListResult page;
  // Entity expansion and external entities never run: a DOCTYPE is refused.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><ListBucketResult><Prefix>&b;</Prefix>"
      "</ListBucketResult>";
  // The DOCTYPE alone makes the document a bad reply, so the nested entities are never expanded.
  EXPECT_EQ(ReadListReply(Reply(200, bomb), page).code, ResultCode::kBadReply);
  // This builds 100 nested elements that are never closed. Whether the reader stops on the depth
  // or on the early end, the result must be kBadReply.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_EQ(ReadListReply(Reply(200, "<ListBucketResult>" + deep), page).code,
            ResultCode::kBadReply);
}

// The good settings are checked first, so each case below fails only because of its own change.
// Each failure must be kInvalidInput.
TEST(RepliesTest, SettingsThatCannotWork) {
  Settings good;
  good.endpoint = "https://s3.example.test";
  good.bucket = "pictures";
  // The third field is the session token, and leaving it empty is accepted.
  good.credentials = {"AK", "SK", ""};
  ASSERT_TRUE(CheckSettings(good).ok());
  struct Case {
    const char* name;
    // A plain function pointer is enough here because none of the lambdas capture anything.
    void (*change)(Settings&);
  } cases[] = {
      {"no endpoint", [](Settings& s) { s.endpoint.clear(); }},
      {"endpoint with a path", [](Settings& s) { s.endpoint = "https://s3.example.test/b"; }},
      {"endpoint without scheme", [](Settings& s) { s.endpoint = "s3.example.test"; }},
      {"ftp endpoint", [](Settings& s) { s.endpoint = "ftp://s3.example.test"; }},
      {"credentials in the endpoint", [](Settings& s) { s.endpoint = "https://a:b@h"; }},
      {"no bucket", [](Settings& s) { s.bucket.clear(); }},
      {"bucket with a slash", [](Settings& s) { s.bucket = "a/b"; }},
      {"upper-case bucket", [](Settings& s) { s.bucket = "Pictures"; }},
      {"no region", [](Settings& s) { s.region.clear(); }},
      {"no secret", [](Settings& s) { s.credentials.secretKey.clear(); }},
      {"parts below 5 MiB", [](Settings& s) { s.partSize = kMinPartSize - 1; }},
  };
  // Each case starts from a fresh copy of good, so the changes never add up. The part-size case
  // sits one byte below kMinPartSize, the size the multipart end-to-end tests use successfully.
  for (const Case& c : cases) {
    Settings settings = good;
    c.change(settings);
    EXPECT_EQ(CheckSettings(settings).code, ResultCode::kInvalidInput) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::s3
