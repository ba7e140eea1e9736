// The S3 requests and upload steps against a real S3-compatible server
// (s3rver behind the verifying front: every signature is checked by
// botocore, a taken key answers 412), read back with botocore's own client;
// then the program itself (the pelorin executable) with backend = s3 against
// the same servers, pictures fetched from the emulator's picture site.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "s3/s3_servers.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_store.h"
#include "storage/s3/s3_upload.h"
#include "support/program_runner.h"
#include "support/servers.h"
#include "util/codepage.h"

namespace pelorin::s3 {
namespace {

using test::S3Servers;

// The fixture takes the shared S3 servers and clears their request log before each test. That way
// Count and PutKeys see only the requests that test made.
class S3EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Get gives null when the servers could not be started, and error() tells why. Asserting in
    // SetUp stops the test before any request.
    servers_ = S3Servers::Get();
    ASSERT_NE(servers_, nullptr) << S3Servers::error();
    servers_->ClearLog();
  }

  // A key of its own for each test, so tests do not see each other's objects.
  std::string Key(const std::string& utf8) const {
    // The test's name becomes the first path segment, for example
    // "SmallPutsReadBackWhole/plain.png". Keys stay UTF-8 here and are turned into text only when
    // handed to S3Upload.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           utf8;
  }

  // Runs an S3Upload to its end over the real transport and hands back the step verdicts when
  // asked. It returns Ok only for a finished upload, otherwise the upload's own result, such as
  // kKeyExists.
  Result Upload(const S3Client& client, const std::string& keyUtf8, const std::string& bytes,
                const std::string& contentType, std::vector<StepNext>* verdicts = nullptr) {
    S3Upload upload(
        client, Utf8ToText(keyUtf8), static_cast<std::int64_t>(bytes.size()),
        [&bytes](std::int64_t offset, std::size_t count, std::string& buffer) {
          // assign copies fewer bytes when the range runs past the end of bytes. The callback then
          // reports false instead of handing over a short buffer as whole.
          buffer.assign(bytes, static_cast<std::size_t>(offset), count);
          return buffer.size() == count;
        },
        PutOptions{contentType, true});
    // Drive returns the verdict of each step in turn. The retry tests compare that sequence.
    std::vector<StepNext> seen = test::Drive(upload, transport_);
    if (verdicts) *verdicts = seen;
    if (upload.done()) {
      // A finished upload must report every byte as sent, including zero for an empty object.
      EXPECT_EQ(upload.sent(), static_cast<std::int64_t>(bytes.size()));
    }
    return upload.done() ? Result::Ok() : upload.result();
  }

  // Counts every match in the whole server log, overlapping ones included, by moving one character
  // past each hit. Note that "partNumber=1" would also match "partNumber=12".
  int Count(const std::string& needle) const {
    std::string log = servers_->Log();
    int count = 0;
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // The distinct paths of the PUT requests in the log.
  std::set<std::string> PutKeys() const {
    std::set<std::string> keys;
    std::istringstream log(servers_->Log());
    for (std::string line; std::getline(log, line);) {
      // Only lines that start with "PUT " count. The path runs up to the first '?' or space, so
      // "PUT /b/k?partNumber=1 ..." gives "/b/k", and parts and repeats of one key add a single
      // entry.
      if (line.rfind("PUT ", 0) == 0) keys.insert(line.substr(4, line.find_first_of("? ", 4) - 4));
    }
    return keys;
  }

  // Owned by S3Servers and shared across tests; the fixture only borrows it.
  S3Servers* servers_ = nullptr;
  // Handed to each S3Client the tests build.
  platform::SystemClock clock_;
  // Performs the requests that Drive and the listing, HEAD and DELETE calls send.
  platform::HttpTransport transport_;
};

// Gives bytes that depend only on size and seed, so a test can rebuild the expected object instead
// of keeping a copy.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // A linear congruential step on an unsigned int. Its overflow wraps modulo 2^32, which is well
    // defined, so the sequence is the same on every run.
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 and up of the state, cut down to one char.
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// Each name tests key encoding in its own way: spaces (doubled too), non-ASCII folders, reserved
// signs, percent sequences that must stay literal, and an empty body.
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
    // Sizes differ per case: the third case is 1000 + 2 * 77 = 1154 bytes, made with seed 2.
    std::string bytes = name == "empty.png" ? "" : Pattern(1000 + i * 77, static_cast<unsigned>(i));
    keys.push_back(Key(name));
    ASSERT_TRUE(Upload(client, keys.back(), bytes, type).ok()) << name;
  }
  // The results come back in the order of keys, so back[i] belongs to cases[i].
  std::vector<test::ReadBack> back = test::ReadBackWithBotocore(keys);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(back[i].status, 200);
    std::string expected =
        cases[i].first == "empty.png" ? "" : Pattern(1000 + i * 77, static_cast<unsigned>(i));
    EXPECT_EQ(back[i].bytes, expected);
    EXPECT_EQ(back[i].contentType, cases[i].second);
    // The client's cacheControl must come back on every object. The acl is set but not checked
    // here.
    EXPECT_EQ(back[i].cacheControl, settings.cacheControl);
  }
}

// The second upload has different bytes, so it must be refused with kKeyExists, and the first
// bytes must survive.
TEST_F(S3EndToEndTest, TakenKeyIsNeverWrittenOver) {
  S3Client client(test::FrontSettings(), clock_);
  std::string key = Key("taken.png");
  ASSERT_TRUE(Upload(client, key, "first", "image/png").ok());
  EXPECT_EQ(Upload(client, key, "second", "image/png").code, ResultCode::kKeyExists);
  EXPECT_EQ(test::ReadBackWithBotocore({key})[0].bytes, "first");
}

// Where the endpoint writes over a taken key despite If-None-Match (the front
// then lets s3rver do so), only the stores that ask first keep the key safe;
// "auto" finds out at its first upload which endpoint it has.
TEST_F(S3EndToEndTest, TakenKeyIsKeptWhereTheEndpointIgnoresTheCondition) {
  // Each case sets the store mode and whether the front passes If-None-Match on to s3rver. The
  // counts are the HEAD, PUT and GET requests expected at each stage.
  struct Case {
    const char* name;
    S3ConditionalWrites mode;
    bool honoured;  // by the endpoint
    bool overwritten;
    // Requests of the first upload, of one to a taken key, of a later new key.
    int firstHeads, firstPuts, takenHeads, takenGets, laterHeads;
  } cases[] = {
      {"auto, honoured: learnt, then trusted", S3ConditionalWrites::kLearn, true, false, 1, 2, 0, 1,
       0},
      {"auto, ignored: learnt, then asks first", S3ConditionalWrites::kLearn, false, false, 1, 2, 1,
       1, 1},
      {"no: always asks first", S3ConditionalWrites::kAskFirst, false, false, 1, 1, 1, 1, 1},
      {"yes on an endpoint that ignores it writes over", S3ConditionalWrites::kTrusted, false, true,
       0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When false, the front lets s3rver write over a taken key despite the condition.
    servers_->HonourConditions(c.honoured);
    S3StoreSettings settings;
    settings.endpoint = servers_->endpoint();
    settings.bucket = test::kBucket;
    settings.accessKey = test::kAccessKey;
    settings.secretKey = test::kSecretKey;
    // Each case gets its own prefix, so one case's taken.png is never taken for another case.
    settings.keyPrefix = Key(c.name) + "/";
    settings.conditionalWrites = c.mode;
    std::unique_ptr<ObjectStore> store = MakeS3Store(settings);

    servers_->ClearLog();
    // The first Put shows the mode. Learning sends one HEAD and two PUTs; asking first sends one
    // HEAD and one PUT; trusting sends only the PUT.
    ASSERT_TRUE(store->Put("taken.png", "first").ok());
    EXPECT_EQ(Count("HEAD "), c.firstHeads) << servers_->Log();
    EXPECT_EQ(Count("PUT "), c.firstPuts) << servers_->Log();
    // Other bytes of the same size, read back to be told apart; then of
    // another size, told apart by the HEAD alone where one is asked.
    for (const std::string other : {"other", "longer bytes"}) {
      servers_->ClearLog();
      const Result second = store->Put("taken.png", other);
      EXPECT_EQ(second.code, c.overwritten ? ResultCode::kOk : ResultCode::kKeyExists) << other;
      EXPECT_EQ(Count("HEAD "), c.takenHeads) << servers_->Log();
      // A GET is expected only when the store keeps the key and either sends no HEAD or the new
      // bytes match "first" in size. "other" has 5 bytes like "first", so it needs a GET; "longer
      // bytes" has 12, so a HEAD alone tells them apart.
      const bool readBack = !c.overwritten && (c.takenHeads == 0 || other.size() == 5);
      EXPECT_EQ(Count("GET "), readBack ? c.takenGets : 0) << servers_->Log();
      // In trusted mode the write went through, so the second variant is skipped and "other" must
      // be what reads back.
      if (c.overwritten) break;
    }
    EXPECT_EQ(test::ReadBackWithBotocore({settings.keyPrefix + "taken.png"})[0].bytes,
              c.overwritten ? "other" : "first");
    if (!c.overwritten) {
      // Putting the exact bytes already under the key counts as stored, not as a taken key.
      EXPECT_TRUE(store->Put("taken.png", "first").ok()) << "the same bytes count as stored";
    }
    servers_->ClearLog();
    // A new key always takes exactly one PUT. A HEAD comes first only in the modes that ask first.
    ASSERT_TRUE(store->Put("later.png", "later").ok());
    EXPECT_EQ(Count("HEAD "), c.laterHeads) << servers_->Log();
    EXPECT_EQ(Count("PUT "), 1) << servers_->Log();
  }
  // Restores the shared servers so later tests see an endpoint that honours conditions.
  servers_->HonourConditions(true);
}

TEST_F(S3EndToEndTest, MultipartUploadReadsBackWhole) {
  // The same upload runs with signed parts and with unsigned parts, each against a cleared log.
  for (bool unsignedParts : {false, true}) {
    SCOPED_TRACE(unsignedParts ? "unsigned parts" : "signed parts");
    servers_->ClearLog();
    Settings settings = test::FrontSettings();
    // With the threshold at kMinPartSize, anything at least that big goes in parts of the smallest
    // size allowed.
    settings.multipartThreshold = kMinPartSize;
    settings.partSize = kMinPartSize;
    settings.unsignedParts = unsignedParts;
    S3Client client(settings, clock_);
    // Two whole parts and a short last one.
    std::string bytes = Pattern(static_cast<std::size_t>(2 * kMinPartSize + 12345), 7);
    std::string key = Key(unsignedParts ? "大 文件 unsigned.bin" : "大 文件.bin");
    ASSERT_TRUE(Upload(client, key, bytes, "application/octet-stream").ok());
    // The upload is started exactly once (the "?uploads" request).
    EXPECT_EQ(Count("?uploads"), 1);
    // 2 * kMinPartSize + 12345 bytes split into parts of kMinPartSize, kMinPartSize and 12345.
    EXPECT_EQ(Count("partNumber="), 3);
    test::ReadBack back = test::ReadBackWithBotocore({key})[0];
    EXPECT_EQ(back.bytes.size(), bytes.size());
    // The bytes are compared with ==, so a failure does not print two multi-megabyte strings.
    EXPECT_TRUE(back.bytes == bytes);
    EXPECT_EQ(back.contentType, "application/octet-stream");
  }
}

// The verdicts read as: the start and part 1 go on, part 2 is refused twice and retried, then part
// 2 and the completion go on. Six steps in all.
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
  // There are only two parts, so "partNumber=1" cannot also match a part numbered 10 or more.
  EXPECT_EQ(Count("partNumber=1"), 1);  // the part that went through is not sent again
  EXPECT_TRUE(test::ReadBackWithBotocore({key})[0].bytes == bytes);
}

// The key already holds a small object, so the multipart upload of kMinPartSize + 1 bytes is
// refused as a taken key. The upload is aborted, and the earlier object must read back unchanged.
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
  // The single DELETE is the abort; the object already under the key is never deleted.
  EXPECT_EQ(Count("DELETE /pelorin-pics/"), 1) << servers_->Log();
  EXPECT_EQ(test::ReadBackWithBotocore({key})[0].bytes, "small first");
}

TEST_F(S3EndToEndTest, ListingInPagesWithPrefixAndDelimiter) {
  S3Client client(test::FrontSettings(), clock_);
  // In S3's order (bytes, so "z" before "中"). s3rver finds a common prefix
  // only from an object directly under it, hence z/y.png beside z/deep/x.png.
  std::vector<std::string> names = {"a.png",   "b c.png",      "d/1.png", "d/2.png",
                                    "e+f.png", "z/deep/x.png", "z/y.png", "中.png"};
  // One byte per object is enough; only the keys matter to the listing.
  for (const std::string& name : names) {
    ASSERT_TRUE(Upload(client, Key(name), "x", "image/png").ok()) << name;
  }
  // Every key, three a page.
  std::vector<std::string> listed;
  ListQuery query;
  // The prefix is this test's own folder, in text as ListQuery expects.
  query.prefix = Utf8ToText(Key(""));
  query.maxKeys = 3;
  int pages = 0;
  do {
    ListResult page;
    // ListObjectsRequest builds the request for the query, the transport sends it, and
    // ReadListReply parses the page.
    Result r = ReadListReply(transport_.Perform(ListObjectsRequest(client, query)), page);
    ASSERT_TRUE(r.ok()) << Describe(r) << r.reply;
    EXPECT_LE(page.keys.size(), 3u);
    for (const std::string& key : page.keys) listed.push_back(TextToUtf8(key));
    // An empty token ends the loop; any other token asks for the next page.
    query.continuationToken = page.nextContinuationToken;
    // Stops a listing whose token never empties after ten pages.
    ASSERT_LT(++pages, 10);
  } while (!query.continuationToken.empty());
  // Eight keys at three a page make pages of 3, 3 and 2.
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
  // With the delimiter, a.png, "b c.png", "e+f.png" and "中.png" stay keys, while the d/ and z/
  // objects fold into two prefixes.
  EXPECT_EQ(page.keys.size(), 4u);
  EXPECT_EQ(page.commonPrefixes,
            (std::vector<std::string>{Utf8ToText(Key("d/")), Utf8ToText(Key("z/"))}));
}

TEST_F(S3EndToEndTest, HeadAndDelete) {
  S3Client client(test::FrontSettings(), clock_);
  // The key is kept in text for the requests and turned back to UTF-8 for Upload and botocore.
  std::string key = Utf8ToText(Key("头 和 删除.png"));
  ASSERT_TRUE(Upload(client, TextToUtf8(key), "12345", "image/png").ok());
  ObjectInfo info;
  ASSERT_TRUE(ReadHeadReply(transport_.Perform(HeadObjectRequest(client, key)), info).ok());
  // The size is 5, from "12345".
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.contentType, "image/png");
  EXPECT_FALSE(info.etag.empty());
  EXPECT_TRUE(JudgeReply(transport_.Perform(DeleteObjectRequest(client, key))).ok());
  // After the DELETE, the HEAD reply has no body, so its 404 status alone gives kNotFound.
  EXPECT_EQ(ReadHeadReply(transport_.Perform(HeadObjectRequest(client, key)), info).code,
            ResultCode::kNotFound);
  EXPECT_EQ(test::ReadBackWithBotocore({TextToUtf8(key)})[0].status, 404);
}

// The wrong secret, unknown key and stale token all end as authorization failures. A bucket that
// does not exist ends as kNotFound.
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

// The pelorin executable with backend = s3: the front as the endpoint,
// s3rver itself as the public URL (it serves objects unsigned), a key prefix
// of each test's own.
class S3CommandLineTest : public S3EndToEndTest {
 protected:
  // Also resets the picture site and creates the config folder inside the temporary home that HOME
  // and the XDG variables point to.
  void SetUp() override {
    S3EndToEndTest::SetUp();
    site_ = &pelorin::test::Servers::Get();
    site_->Reset();
    std::filesystem::create_directories(home_.path() + "/config");
  }

  // The whole s3 backend is set through variables. Threshold and part size use the spellings "5M"
  // and "5MiB" for the same size, kMinPartSize.
  std::map<std::string, std::string> Environment() const {
    return {{"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_.path() + "/config"},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"PELORIN_BACKEND", "s3"},
            {"PELORIN_ENDPOINT", servers_->endpoint()},
            {"PELORIN_BUCKET", test::kBucket},
            {"PELORIN_ACCESS_KEY", test::kAccessKey},
            {"PELORIN_SECRET_KEY", test::kSecretKey},
            {"PELORIN_PUBLIC_URL", PublicBase()},
            {"PELORIN_KEY_PREFIX", Key("")},
            {"PELORIN_MULTIPART_THRESHOLD", "5M"},
            {"PELORIN_MULTIPART_PART_SIZE", "5MiB"},
            {"PELORIN_PACE_MS", "0"},
            {"PELORIN_PICTURE_DIR", home_.path() + "/png"}};
  }

  pelorin::test::ProgramResult Pelorin(const std::vector<std::string>& args,
                                       const std::string& input = "",
                                       std::map<std::string, std::string> changed = {}) const {
    std::map<std::string, std::string> env = Environment();
    // Changed entries replace or add variables. An empty value replaces rather than removes, as in
    // the "no endpoint" check.
    for (auto& [name, value] : changed) env[name] = value;
    return pelorin::test::RunProgram(PELORIN_PROGRAM_PATH, args, env, input);
  }

  std::string PublicBase() const { return servers_->upstream() + "/" + test::kBucket; }

  // The full keys (UTF-8) of the public addresses in text, in order.
  std::vector<std::string> KeysIn(const std::string& text) const {
    // Finds each public address in the text and returns its key, percent-decoded, in the order the
    // addresses appear.
    std::vector<std::string> keys;
    const std::string base = PublicBase() + "/";
    // The search resumes just after the base, so each address is found once.
    for (std::size_t at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      at += base.size();
      // A key ends at ')', a space, a quote or a newline, whichever comes first, as links appear
      // in Markdown, HTML and plain output.
      keys.push_back(PercentDecode(text.substr(at, text.find_first_of(") \"\n", at) - at), false));
    }
    return keys;
  }

  pelorin::test::EmulatorProcess* site_ = nullptr;
  pelorin::test::TempFolder home_{"s3-command-line"};
};

// Both pictures start with their format's signature. The program takes the content type from these
// leading bytes, as the dog's check shows.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "s3 picture" + std::string(300, 'p');
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10) + std::string(500, 'j');

TEST_F(S3CommandLineTest, RelinkAnArticleThenASiteInPlace) {
  ASSERT_TRUE(pelorin::test::AddPicture(*site_, "cat.png", kPng));
  ASSERT_TRUE(pelorin::test::AddPicture(*site_, "dog.jpg", kJpeg));
  const std::string cat = site_->PictureBase() + "/cat.png";
  const std::string dog = site_->PictureBase() + "/dog.jpg";

  // Throttled once: the run sends that picture again after a pause.
  servers_->Fail(1, 503, "SlowDown", "/pelorin-pics/" + Key(""));
  const auto article = Pelorin({"relink"}, "# 猫\n![](" + cat + ")\n<img src=\"" + dog + "\">\n");
  ASSERT_EQ(article.exitCode, 0) << article.err;
  EXPECT_EQ(Count(" 503\n"), 1) << servers_->Log();
  // The keys come in link order: the cat first, then the dog.
  std::vector<std::string> keys = KeysIn(article.out);
  ASSERT_EQ(keys.size(), 2u) << article.out;
  std::vector<test::ReadBack> back = test::ReadBackWithBotocore(keys);
  EXPECT_EQ(back[0].bytes, kPng);
  EXPECT_EQ(back[0].contentType, "image/png");
  EXPECT_EQ(back[1].bytes, kJpeg);
  EXPECT_EQ(back[1].contentType, "image/jpeg") << "the kind of the bytes, not the key's .png";

  // A site: both posts link the cat; it moves once.
  const std::string site = home_.path() + "/site";
  std::filesystem::create_directories(site + "/posts");
  pelorin::test::WriteFileBytes(site + "/posts/a.md", "![](" + cat + ")\n");
  pelorin::test::WriteFileBytes(site + "/posts/b.md", "![](" + cat + ") ![](" + dog + ")\n");
  servers_->ClearLog();
  const auto first = Pelorin({"relink", "--in-place", site});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // (The run's first upload goes twice: it learns whether the endpoint
  // refuses a write over a taken key.)
  EXPECT_EQ(PutKeys().size(), 2u) << servers_->Log();
  const std::vector<std::string> inA = KeysIn(pelorin::test::ReadFileBytes(site + "/posts/a.md"));
  const std::vector<std::string> inB = KeysIn(pelorin::test::ReadFileBytes(site + "/posts/b.md"));
  ASSERT_EQ(inA.size(), 1u);
  ASSERT_EQ(inB.size(), 2u);
  // Both posts link the cat, so both must now carry the same key.
  EXPECT_EQ(inA[0], inB[0]);
  EXPECT_EQ(test::ReadBackWithBotocore({inB[1]})[0].bytes, kJpeg);

  // A new post linking the same pictures: the journal has them, nothing moves.
  pelorin::test::WriteFileBytes(site + "/c.md", "![](" + dog + ")\n");
  servers_->ClearLog();
  // c.md sits at the site's top, outside posts, and is still found and rewritten.
  const auto second = Pelorin({"relink", "--in-place", site});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(Count("PUT "), 0) << servers_->Log();
  EXPECT_EQ(KeysIn(pelorin::test::ReadFileBytes(site + "/c.md")), std::vector<std::string>{inB[1]});
}

// cat.png already holds other bytes, and the endpoint ignores the condition. Both "no" and "auto"
// must ask first and pick cat_2.png instead of writing over the key.
TEST_F(S3CommandLineTest, RelinkTakesAFreshNameWhereTheEndpointIgnoresTheCondition) {
  ASSERT_TRUE(pelorin::test::AddPicture(*site_, "cat.png", kPng));
  const std::string cat = site_->PictureBase() + "/cat.png";
  ASSERT_TRUE(
      Upload(S3Client(test::FrontSettings(), clock_), Key("cat.png"), "an older cat", "image/png")
          .ok());
  servers_->HonourConditions(false);
  for (const char* mode : {"no", "auto"}) {
    const auto run = Pelorin({"relink", "--keys", "{name}.{ext}"}, "![](" + cat + ")\n",
                             {{"PELORIN_CONDITIONAL_WRITES", mode}});
    EXPECT_EQ(run.exitCode, 0) << mode << ": " << run.err;
    const std::vector<std::string> keys = KeysIn(run.out);
    ASSERT_EQ(keys.size(), 1u) << mode << ": " << run.out;
    EXPECT_EQ(keys[0], Key("cat_2.png")) << mode;
    EXPECT_EQ(test::ReadBackWithBotocore({keys[0]})[0].bytes, kPng) << mode;
  }
  servers_->HonourConditions(true);
  // The older object must still be under cat.png after both runs.
  EXPECT_EQ(test::ReadBackWithBotocore({Key("cat.png")})[0].bytes, "an older cat");
}

TEST_F(S3CommandLineTest, UploadListAndDelete) {
  const std::string small = home_.path() + "/small.png";
  const std::string big = home_.path() + "/big.bin";
  pelorin::test::WriteFileBytes(small, kPng);
  const std::string bigBytes = Pattern(static_cast<std::size_t>(kMinPartSize + 4321), 5);
  pelorin::test::WriteFileBytes(big, bigBytes);

  // Inside this test, this local struct hides the fixture's Upload method.
  struct Upload {
    std::string file, key, type;
  } uploads[] = {
      {small, "pics/猫 1.png", "image/png"},
      {small, "pics/b.png", "image/png"},
      {big, "big.bin", "application/octet-stream"},
  };
  for (const Upload& u : uploads) {
    const auto up = Pelorin({"upload", u.file, "--key", u.key});
    ASSERT_EQ(up.exitCode, 0) << u.key << ": " << up.err;
    EXPECT_EQ(KeysIn(up.out), std::vector<std::string>{Key(u.key)}) << up.out;
    const test::ReadBack back = test::ReadBackWithBotocore({Key(u.key)})[0];
    EXPECT_TRUE(back.bytes == pelorin::test::ReadFileBytes(u.file)) << u.key;
    EXPECT_EQ(back.contentType, u.type) << u.key;
  }
  // Only the big file is over the 5M threshold, so only it starts a multipart upload.
  EXPECT_EQ(Count("?uploads"), 1) << "the big file went in parts";

  // The same bytes again are stored already; others under a taken key are refused.
  EXPECT_EQ(Pelorin({"upload", small, "--key", "pics/b.png"}).exitCode, 0);
  const auto taken = Pelorin({"upload", big, "--key", "pics/b.png"});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_EQ(test::ReadBackWithBotocore({Key("pics/b.png")})[0].bytes, kPng);

  // Keys come back without the prefix, page by page.
  const auto all = Pelorin({"list"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // The keys come back in byte order, without the key prefix.
  EXPECT_EQ(all.out, "big.bin\npics/b.png\npics/猫 1.png\n");
  EXPECT_EQ(Pelorin({"list", "--delimiter", "/"}).out, "big.bin\npics/\n");
  const auto page = Pelorin({"list", "--limit", "2"});
  EXPECT_EQ(page.out, "big.bin\npics/b.png\n");
  const std::size_t marker = page.err.find("next marker: ");
  ASSERT_NE(marker, std::string::npos) << page.err;
  // 13 is the length of "next marker: ". The token runs to the end of that line.
  const std::string token = page.err.substr(marker + 13, page.err.find('\n', marker) - marker - 13);
  EXPECT_EQ(Pelorin({"list", "--limit", "2", "--marker", token}).out, "pics/猫 1.png\n");

  EXPECT_EQ(Pelorin({"delete", "pics/猫 1.png"}).exitCode, 0);
  // The key is gone after the first delete, so a second delete fails.
  EXPECT_EQ(Pelorin({"delete", "pics/猫 1.png"}).exitCode, 1) << "no such key";
  EXPECT_EQ(Pelorin({"list", "--prefix", "pics/"}).out, "pics/b.png\n");
}

TEST_F(S3CommandLineTest, ConfigShowAndCheck) {
  const auto shown = Pelorin(
      {"config"}, "",
      {{"PELORIN_SECRET_KEY", "secret-not-shown"}, {"PELORIN_SESSION_TOKEN", "token-not-shown"}});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find(servers_->endpoint()), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("secret-not-shown"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("token-not-shown"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("upload host"), std::string::npos) << "the block backend's settings";

  // Empty prefix: nothing listed yet, then an object the public URL serves.
  const auto empty = Pelorin({"config", "check"}, "", {{"PELORIN_KEY_PREFIX", Key("none/")}});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_NE(empty.out.find("not checked"), std::string::npos) << empty.out;
  ASSERT_TRUE(
      Upload(S3Client(test::FrontSettings(), clock_), Key("x.png"), kPng, "image/png").ok());
  servers_->ClearLog();
  const auto check = Pelorin({"config", "check"});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_NE(check.out.find("serves the bucket's objects"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("refuses to write over a key that is taken"), std::string::npos)
      << check.out;
  // The check starts one multipart upload. Its DELETE requests are the abort and the removal of
  // the written object, so .pelorin-check is gone afterwards.
  EXPECT_EQ(Count("?uploads"), 1);
  EXPECT_EQ(Count("DELETE "), 2) << "the aborted upload and the written object";
  EXPECT_EQ(test::ReadBackWithBotocore({Key(".pelorin-check")})[0].status, 404);

  // An endpoint that writes over a taken key: a note, not a failure.
  servers_->HonourConditions(false);
  const struct {
    const char* mode;
    const char* says;
  } notes[] = {
      {"auto", "so every upload first asks whether its key is taken"},
      {"yes", "set conditional_writes = auto or no"},
  };
  for (const auto& n : notes) {
    // An endpoint that ignores the condition still exits 0 in both modes; only the note differs.
    const auto ignored = Pelorin({"config", "check"}, "", {{"PELORIN_CONDITIONAL_WRITES", n.mode}});
    EXPECT_EQ(ignored.exitCode, 0) << n.mode << ": " << ignored.err;
    EXPECT_NE(ignored.out.find(n.says), std::string::npos) << n.mode << ": " << ignored.out;
  }
  servers_->HonourConditions(true);
  EXPECT_EQ(test::ReadBackWithBotocore({Key(".pelorin-check")})[0].status, 404);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int exitCode;
    const char* says;
  } cases[] = {
      {"wrong secret", {{"PELORIN_SECRET_KEY", "wrong"}}, 1, "refused the secret key"},
      {"unknown bucket", {{"PELORIN_BUCKET", "no-such-bucket"}}, 1, "no-such-bucket"},
      {"no endpoint", {{"PELORIN_ENDPOINT", ""}}, 2, "PELORIN_ENDPOINT"},
      {"virtual host on an IP address", {{"PELORIN_ADDRESSING", "virtual"}}, 2, "addressing"},
      {"small parts", {{"PELORIN_MULTIPART_PART_SIZE", "4M"}}, 2, "multipart_part_size"},
      {"unknown conditional writes", {{"PELORIN_CONDITIONAL_WRITES", "maybe"}}, 2, "auto, yes, no"},
  };
  // Only the next listing request fails, with RequestTimeTooSkewed. The check must exit 1 and name
  // the clock.
  servers_->Fail(1, 403, "RequestTimeTooSkewed", "list-type");
  const auto skewed = Pelorin({"config", "check"});
  EXPECT_EQ(skewed.exitCode, 1);
  EXPECT_NE(skewed.err.find("the machine's clock is wrong"), std::string::npos) << skewed.err;
  // Exit code 1 is for what the server refuses, and exit code 2 is for settings that cannot work.
  // Each message must name the setting or the cause.
  for (const Case& c : cases) {
    const auto run = Pelorin({"config", "check"}, "", c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
  }
}

}  // namespace
}  // namespace pelorin::s3
