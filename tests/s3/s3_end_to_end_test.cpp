// The S3 requests and upload steps against a real S3-compatible server
// (s3rver behind the verifying front: every signature is checked by
// botocore, a taken key answers 412), read back with botocore's own client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "s3/s3_servers.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_upload.h"
#include "util/codepage.h"

namespace pelorin::s3 {
namespace {

using test::S3Servers;

class S3EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = S3Servers::Get();
    ASSERT_NE(servers_, nullptr) << S3Servers::error();
    servers_->ClearLog();
  }

  // A key of its own for each test, so tests do not see each other's objects.
  std::string Key(const std::string& utf8) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           utf8;
  }

  Result Upload(const S3Client& client, const std::string& keyUtf8, const std::string& bytes,
                const std::string& contentType, std::vector<StepNext>* verdicts = nullptr) {
    S3Upload upload(
        client, Utf8ToText(keyUtf8), static_cast<std::int64_t>(bytes.size()),
        [&bytes](std::int64_t offset, std::size_t count, std::string& buffer) {
          buffer.assign(bytes, static_cast<std::size_t>(offset), count);
          return buffer.size() == count;
        },
        PutOptions{contentType, true});
    std::vector<StepNext> seen = test::Drive(upload, transport_);
    if (verdicts) *verdicts = seen;
    if (upload.done()) {
      EXPECT_EQ(upload.sent(), static_cast<std::int64_t>(bytes.size()));
    }
    return upload.done() ? Result::Ok() : upload.result();
  }

  int Count(const std::string& needle) const {
    std::string log = servers_->Log();
    int count = 0;
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++count;
    return count;
  }

  S3Servers* servers_ = nullptr;
  platform::SystemClock clock_;
  platform::HttpTransport transport_;
};

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

TEST_F(S3EndToEndTest, SmallPutsReadBackWhole) {
  Settings settings = test::FrontSettings();
  settings.cacheControl = "public, max-age=31536000";
  settings.acl = "public-read";
  S3Client client(settings, clock_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.png", "image/png"},
      {"with spaces/a  b c.jpg", "image/jpeg"},
      {"中文/猫的照片.gif", "image/gif"},
      {"a+b=c~d%e.webp", "image/webp"},
      {"%41%2F literal percent.png", "image/png"},
      {"empty.png", "image/png"},
  };
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, type] = cases[i];
    std::string bytes = name == "empty.png" ? "" : Pattern(1000 + i * 77, static_cast<unsigned>(i));
    keys.push_back(Key(name));
    ASSERT_TRUE(Upload(client, keys.back(), bytes, type).ok()) << name;
  }
  std::vector<test::ReadBack> back = test::ReadBackWithBotocore(keys);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(back[i].status, 200);
    std::string expected =
        cases[i].first == "empty.png" ? "" : Pattern(1000 + i * 77, static_cast<unsigned>(i));
    EXPECT_EQ(back[i].bytes, expected);
    EXPECT_EQ(back[i].contentType, cases[i].second);
    EXPECT_EQ(back[i].cacheControl, settings.cacheControl);
  }
}

TEST_F(S3EndToEndTest, TakenKeyIsNeverWrittenOver) {
  S3Client client(test::FrontSettings(), clock_);
  std::string key = Key("taken.png");
  ASSERT_TRUE(Upload(client, key, "first", "image/png").ok());
  EXPECT_EQ(Upload(client, key, "second", "image/png").code, ResultCode::kKeyExists);
  EXPECT_EQ(test::ReadBackWithBotocore({key})[0].bytes, "first");
}

TEST_F(S3EndToEndTest, MultipartUploadReadsBackWhole) {
  for (bool unsignedParts : {false, true}) {
    SCOPED_TRACE(unsignedParts ? "unsigned parts" : "signed parts");
    servers_->ClearLog();
    Settings settings = test::FrontSettings();
    settings.multipartThreshold = kMinPartSize;
    settings.partSize = kMinPartSize;
    settings.unsignedParts = unsignedParts;
    S3Client client(settings, clock_);
    // Two whole parts and a short last one.
    std::string bytes = Pattern(static_cast<std::size_t>(2 * kMinPartSize + 12345), 7);
    std::string key = Key(unsignedParts ? "大 文件 unsigned.bin" : "大 文件.bin");
    ASSERT_TRUE(Upload(client, key, bytes, "application/octet-stream").ok());
    EXPECT_EQ(Count("?uploads"), 1);
    EXPECT_EQ(Count("partNumber="), 3);
    test::ReadBack back = test::ReadBackWithBotocore({key})[0];
    EXPECT_EQ(back.bytes.size(), bytes.size());
    EXPECT_TRUE(back.bytes == bytes);
    EXPECT_EQ(back.contentType, "application/octet-stream");
  }
}

TEST_F(S3EndToEndTest, PassingFailuresAreRetriedStepByStep) {
  Settings settings = test::FrontSettings();
  settings.multipartThreshold = kMinPartSize;
  settings.partSize = kMinPartSize;
  S3Client client(settings, clock_);
  std::string bytes = Pattern(static_cast<std::size_t>(kMinPartSize + 10), 9);
  std::string key = Key("retried.bin");
  // The second part throttled once and failing once more; nothing else.
  servers_->Fail(1, 503, "SlowDown", "partNumber=2");
  servers_->Fail(1, 500, "InternalError", "partNumber=2");
  std::vector<StepNext> verdicts;
  ASSERT_TRUE(Upload(client, key, bytes, "image/png", &verdicts).ok());
  EXPECT_EQ(verdicts, (std::vector<StepNext>{StepNext::kGoOn, StepNext::kGoOn, StepNext::kRetry,
                                             StepNext::kRetry, StepNext::kGoOn, StepNext::kGoOn}));
  EXPECT_EQ(Count("partNumber=1"), 1);  // the part that went through is not sent again
  EXPECT_TRUE(test::ReadBackWithBotocore({key})[0].bytes == bytes);
}

TEST_F(S3EndToEndTest, FinalFailureAbortsTheMultipartUpload) {
  Settings settings = test::FrontSettings();
  settings.multipartThreshold = kMinPartSize;
  settings.partSize = kMinPartSize;
  S3Client client(settings, clock_);
  std::string key = Key("taken big.bin");
  ASSERT_TRUE(Upload(client, key, "small first", "image/png").ok());
  servers_->ClearLog();
  std::vector<StepNext> verdicts;
  Result r = Upload(client, key, Pattern(static_cast<std::size_t>(kMinPartSize + 1), 3),
                    "image/png", &verdicts);
  EXPECT_EQ(r.code, ResultCode::kKeyExists);
  ASSERT_GE(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[verdicts.size() - 2], StepNext::kSendAgain);  // the abort goes at once
  EXPECT_EQ(verdicts.back(), StepNext::kGiveUp);
  EXPECT_EQ(Count("DELETE /pelorin-pics/"), 1) << servers_->Log();
  EXPECT_EQ(test::ReadBackWithBotocore({key})[0].bytes, "small first");
}

TEST_F(S3EndToEndTest, ListingInPagesWithPrefixAndDelimiter) {
  S3Client client(test::FrontSettings(), clock_);
  // In S3's order (bytes, so "z" before "中"). s3rver finds a common prefix
  // only from an object directly under it, hence z/y.png beside z/deep/x.png.
  std::vector<std::string> names = {"a.png",   "b c.png",      "d/1.png", "d/2.png",
                                    "e+f.png", "z/deep/x.png", "z/y.png", "中.png"};
  for (const std::string& name : names) {
    ASSERT_TRUE(Upload(client, Key(name), "x", "image/png").ok()) << name;
  }
  // Every key, three a page.
  std::vector<std::string> listed;
  ListQuery query;
  query.prefix = Utf8ToText(Key(""));
  query.maxKeys = 3;
  int pages = 0;
  do {
    ListResult page;
    Result r = ReadListReply(transport_.Perform(ListObjectsRequest(client, query)), page);
    ASSERT_TRUE(r.ok()) << Describe(r) << r.reply;
    EXPECT_LE(page.keys.size(), 3u);
    for (const std::string& key : page.keys) listed.push_back(TextToUtf8(key));
    query.continuationToken = page.nextContinuationToken;
    ASSERT_LT(++pages, 10);
  } while (!query.continuationToken.empty());
  EXPECT_EQ(pages, 3);
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(Key(name));
  EXPECT_EQ(listed, expected);

  // With a delimiter the folders fold into common prefixes.
  ListQuery folded;
  folded.prefix = Utf8ToText(Key(""));
  folded.delimiter = "/";
  ListResult page;
  ASSERT_TRUE(ReadListReply(transport_.Perform(ListObjectsRequest(client, folded)), page).ok());
  EXPECT_EQ(page.keys.size(), 4u);
  EXPECT_EQ(page.commonPrefixes,
            (std::vector<std::string>{Utf8ToText(Key("d/")), Utf8ToText(Key("z/"))}));
}

TEST_F(S3EndToEndTest, HeadAndDelete) {
  S3Client client(test::FrontSettings(), clock_);
  std::string key = Utf8ToText(Key("头 和 删除.png"));
  ASSERT_TRUE(Upload(client, TextToUtf8(key), "12345", "image/png").ok());
  ObjectInfo info;
  ASSERT_TRUE(ReadHeadReply(transport_.Perform(HeadObjectRequest(client, key)), info).ok());
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.contentType, "image/png");
  EXPECT_FALSE(info.etag.empty());
  EXPECT_TRUE(JudgeReply(transport_.Perform(DeleteObjectRequest(client, key))).ok());
  EXPECT_EQ(ReadHeadReply(transport_.Perform(HeadObjectRequest(client, key)), info).code,
            ResultCode::kNotFound);
  EXPECT_EQ(test::ReadBackWithBotocore({TextToUtf8(key)})[0].status, 404);
}

TEST_F(S3EndToEndTest, RefusedCredentials) {
  struct Case {
    const char* name;
    Credentials credentials;
    ResultCode code;
  } cases[] = {
      {"wrong secret", {test::kAccessKey, "not the secret", ""}, ResultCode::kAuthorization},
      {"unknown access key", {"NOBODY", test::kSecretKey, ""}, ResultCode::kAuthorization},
      {"wrong session token",
       {test::kAccessKey, test::kSecretKey, "stale"},
       ResultCode::kAuthorization},
      {"right session token",
       {test::kAccessKey, test::kSecretKey, test::kSessionToken},
       ResultCode::kOk},
  };
  for (const Case& c : cases) {
    Settings settings = test::FrontSettings();
    settings.credentials = c.credentials;
    S3Client client(settings, clock_);
    EXPECT_EQ(Upload(client, Key(c.name), "x", "image/png").code, c.code) << c.name;
  }
  Settings settings = test::FrontSettings();
  settings.bucket = "no-such-bucket";
  S3Client client(settings, clock_);
  EXPECT_EQ(Upload(client, Key("x"), "x", "image/png").code, ResultCode::kNotFound);
}

}  // namespace
}  // namespace pelorin::s3
