// Our SigV4 signer against botocore's: each request of the table is signed
// at one fixed time by S3Client (the code that makes the program's
// requests) and by botocore (botocore_signer.py, which builds the URL, the
// query and the Host from the raw inputs itself), and both must make the
// same canonical request and signature.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/signer.h"
#include "support/program_runner.h"
#include "util/json_value.h"

namespace pelorin::s3 {
namespace {

constexpr std::int64_t kSignTime = 1704164645;  // 2024-01-02 03:04:05 UTC

// One row of the table, fed both to botocore as JSON and to S3Client::Make. The defaulted last
// fields let most rows omit unsignedPayload, sessionToken and region.
struct SignCase {
  const char* name;
  const char* method;
  const char* endpoint;
  bool virtualHost;
  std::string key;  // UTF-8
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<platform::HeaderLine> headers;
  std::string body;
  bool unsignedPayload = false;
  std::string sessionToken = {};
  const char* region = "us-east-1";
};

std::vector<SignCase> Cases() {
  // The body holds bytes above 0x7f and CR/LF, so payload hashing is exercised on non-text bytes.
  const std::string png = "\x89PNG\r\n\x1a\n";
  // Rows initialise SignCase fields in declaration order; those with eight values keep the
  // defaults, while "unsigned payload", "session token" and "region auto" fill the ninth, tenth
  // and eleventh fields. Answers are matched to rows by position, so the order here is the order
  // botocore answers in.
  return {
      {"plain put",
       "PUT",
       "http://127.0.0.1:9000",
       false,
       "pictures/a.png",
       {},
       {{"Content-Type", "image/png"}},
       png},
      {"spaces", "PUT", "http://127.0.0.1:9000", false, "my pictures/a b  c.png", {}, {}, "x"},
      {"chinese",
       "PUT",
       "https://s3.eu-west-1.example.test",
       false,
       "图片/猫 的照片.jpg",
       {},
       {{"Content-Type", "image/jpeg"}},
       "jpeg"},
      {"reserved characters",
       "PUT",
       "http://127.0.0.1:9000",
       false,
       "a+b=c~d%e&f;g,h:i@j$k!l*m'n(o)",
       {},
       {},
       ""},
      {"percent sequences stay literal",
       "GET",
       "http://127.0.0.1:9000",
       false,
       "100%25 sure/%E4",
       {},
       {},
       ""},
      {"slashes and dots are not normalised",
       "GET",
       "http://127.0.0.1:9000",
       false,
       "a//b/./c/../d",
       {},
       {},
       ""},
      {"empty value",
       "POST",
       "http://127.0.0.1:9000",
       false,
       "big.png",
       {{"uploads", ""}},
       {{"Content-Type", "image/png"}},
       ""},
      {"repeated and unsorted",
       "GET",
       "http://127.0.0.1:9000",
       false,
       "",
       {{"zeta", "1"}, {"b", "2"}, {"b", "1"}, {"a", ""}, {"B", "0"}},
       {},
       ""},
      {"query values encoded",
       "GET",
       "http://127.0.0.1:9000",
       false,
       "",
       {{"list-type", "2"},
        {"prefix", "图片/a b+c=d~e"},
        {"delimiter", "/"},
        {"continuation-token", "1/abc+def=="},
        {"max-keys", "2"}},
       {},
       ""},
      {"part",
       "PUT",
       "http://127.0.0.1:9000",
       false,
       "big file.bin",
       {{"uploadId", "VXBsb2FkIElE+/="}, {"partNumber", "10"}},
       {},
       std::string(1000, 'p')},
      {"unsigned payload",
       "PUT",
       "https://s3.example.test",
       false,
       "big.bin",
       {{"partNumber", "2"}, {"uploadId", "abc"}},
       {},
       "not hashed",
       true},
      {"session token",
       "PUT",
       "https://s3.example.test",
       false,
       "a.png",
       {},
       {{"Content-Type", "image/png"}},
       "x",
       false,
       "FwoGZXIvYXdzE+/token=="},
      {"virtual host",
       "PUT",
       "https://s3.eu-west-1.example.test",
       true,
       "pictures/中 文.png",
       {},
       {{"Content-Type", "image/png"},
        {"Cache-Control", "max-age=86400"},
        {"x-amz-acl", "public-read"}},
       "v"},
      {"virtual host bucket listing",
       "GET",
       "https://s3.example.test",
       true,
       "",
       {{"list-type", "2"}, {"prefix", "p/"}},
       {},
       ""},
      {"default port dropped", "GET", "https://s3.example.test:443", false, "a", {}, {}, ""},
      {"other port kept", "GET", "https://s3.example.test:8443", true, "a", {}, {}, ""},
      {"header values trimmed, repeats joined",
       "PUT",
       "http://127.0.0.1:9000",
       false,
       "h",
       {},
       {{"X-Amz-Meta-Note", "  two   spaces\tand tab  "},
        {"x-amz-meta-note", "second"},
        {"If-None-Match", "*"}},
       "h"},
      {"region auto",
       "DELETE",
       "https://account.r2.example.test",
       false,
       "old.png",
       {},
       {},
       "",
       false,
       "",
       "auto"},
  };
}

// An array of two-element arrays rather than an object, so order and repeated names (the two "b"
// query values, the two meta-note headers) reach botocore unchanged.
JsonValue Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  JsonValue array = JsonValue::Array();
  for (const auto& [name, value] : pairs) {
    JsonValue pair = JsonValue::Array();
    pair.Append(JsonValue::Text(name));
    pair.Append(JsonValue::Text(value));
    array.Append(std::move(pair));
  }
  return array;
}

// Empty lines are kept and the text after the last '\n' is always pushed, so "GET\n/a\n\nhost"
// gives four lines with the empty query at index 2, and "" gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  lines.push_back(text.substr(at));
  return lines;
}

// Prefers /usr/bin/python3 when executable, otherwise looks python3 up on PATH.
std::string PythonProgram() {
  // Debian's python, whose botocore scripts/install-deps installs.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// All rows are written as one JSON line each to a single botocore_signer.py run, then read back
// one answer line per row.
TEST(SignerTest, SignsAsBotocoreDoes) {
  const std::vector<SignCase> cases = Cases();
  std::string input;
  for (const SignCase& c : cases) {
    JsonValue json = JsonValue::Object();
    json.Set("method", JsonValue::Text(c.method));
    json.Set("endpoint", JsonValue::Text(c.endpoint));
    json.Set("bucket", JsonValue::Text("pelorin-pics"));
    json.Set("virtualHost", JsonValue::Flag(c.virtualHost));
    json.Set("key", JsonValue::Text(c.key));
    json.Set("query", Pairs(c.query));
    json.Set("headers", Pairs(c.headers));
    // Hex keeps bodies with arbitrary bytes intact inside JSON text.
    json.Set("bodyHex", JsonValue::Text(platform::HexLower(c.body)));
    json.Set("unsignedPayload", JsonValue::Flag(c.unsignedPayload));
    json.Set("accessKey", JsonValue::Text("AKIDEXAMPLE"));
    json.Set("secretKey", JsonValue::Text("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"));
    json.Set("sessionToken", JsonValue::Text(c.sessionToken));
    json.Set("region", JsonValue::Text(c.region));
    // botocore receives the instant as text, while S3Client reads the same instant from the
    // FixedClock below.
    json.Set("time", JsonValue::Text(AmzDate(kSignTime)));
    input += WriteJson(json) + "\n";
  }
  test::ProgramResult botocore = test::RunProgram(
      PythonProgram(), {PELORIN_SOURCE_DIR "/tests/s3/botocore_signer.py"}, {}, input);
  ASSERT_EQ(botocore.exitCode, 0) << botocore.err;

  // FixedClock counts milliseconds, hence the factor of 1000.
  platform::FixedClock clock(kSignTime * 1000);
  std::size_t at = 0;
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t end = botocore.out.find('\n', at);
    // A missing answer line stops this row, since all later rows would be misaligned.
    ASSERT_NE(end, std::string::npos) << "botocore gave fewer answers than cases";
    JsonValue theirs;
    ASSERT_TRUE(ParseJson(std::string_view(botocore.out).substr(at, end - at), &theirs));
    at = end + 1;

    Settings settings;
    settings.endpoint = c.endpoint;
    settings.bucket = "pelorin-pics";
    settings.region = c.region;
    settings.virtualHost = c.virtualHost;
    settings.credentials = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                            c.sessionToken};
    // The settings must pass CheckSettings before a client is built from them.
    ASSERT_TRUE(CheckSettings(settings).ok());
    S3Client client(settings, clock);
    // Make fills steps with the intermediate canonical request, string to sign and signature, so a
    // mismatch shows the stage where the two signers part.
    SignedRequest steps;
    platform::HttpRequest request =
        client.Make(c.method, c.key, c.query, c.headers, c.body, c.unsignedPayload, &steps);

    // value_or("?") makes a missing field fail the comparison instead of matching an empty value.
    EXPECT_EQ(steps.canonicalRequest, theirs.FindText("canonicalRequest").value_or("?"));
    EXPECT_EQ(steps.stringToSign, theirs.FindText("stringToSign").value_or("?"));
    EXPECT_EQ(steps.signature, theirs.FindText("signature").value_or("?"));
    std::string authorization;
    // If several Authorization headers were present, the last one is compared.
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") authorization = value;
    }
    EXPECT_EQ(authorization, theirs.FindText("authorization").value_or("?"));

    // The URL carries exactly the path and query that were signed.
    std::vector<std::string> lines = Lines(steps.canonicalRequest);
    ASSERT_GE(lines.size(), 3u);
    const std::string& path = lines[1];
    const std::string& query = lines[2];
    std::size_t hostStart = request.url.find("://") + 3;
    std::string sentPathAndQuery = request.url.substr(request.url.find('/', hostStart));
    // An empty signed query means the URL must carry no '?' at all.
    EXPECT_EQ(sentPathAndQuery, query.empty() ? path : path + "?" + query);
  }
}

// Checks Sha256 and HmacSha256 alone against fixed expected digests, so a failure here points at
// the digests rather than at canonicalisation.
TEST(SignerTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(platform::HexLower(platform::Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::HexLower(platform::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(platform::HexLower(platform::HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(platform::HexLower(platform::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (RFC 4231 case 6).
  EXPECT_EQ(
      platform::HexLower(platform::HmacSha256(
          std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// AmzDate turns seconds since the epoch into the UTC form YYYYMMDDTHHMMSSZ; the rows cover the
// epoch itself and both exceptions of the leap-year rule.
TEST(SignerTest, AmzDateAcrossCalendarEdges) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "19700101T000000Z"},
      {951782400, "20000229T000000Z"},   // a leap day in a year divisible by 400
      {4107542399, "21000228T235959Z"},  // 2100 is no leap year
      {4107542400, "21000301T000000Z"},
      {kSignTime, "20240102T030405Z"},
  };
  // The raw seconds are printed on failure to show which row broke.
  for (const auto& [time, text] : cases) EXPECT_EQ(AmzDate(time), text) << time;
}

}  // namespace
}  // namespace pelorin::s3
