// The bytes every storage request puts on the wire: request line, header
// lines in order, body.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "recorder.h"
#include "storage/block/block_upload.h"
#include "storage/block/signing.h"
#include "storage/block/storage_client.h"
#include "support/servers.h"

namespace pelorin {
namespace {

// Every client gets this access and secret pair; DeleteAndList also signs its expected paths with
// kSecret, so the two must stay in step.
constexpr char kAccess[] = "AK_0123456789-abcdefghijklmnopqrstuvwxyz";
constexpr char kSecret[] = "SK_abcdefghijklmnopqrstuvwxyz-0123456789";
// Each request is expected to end its header lines with this exact text, compared verbatim.
constexpr char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// All three hosts point at the recorder, so every request is captured whichever host it targets;
// the expected delete and list paths below depend on the default bucket "photos".
StorageClient ClientOf(const test::Recorder& server, const std::string& bucket = "photos") {
  StorageClient client;
  client.SetHosts(StorageHosts{server.Host(), server.Host(), server.Host()});
  client.SetAccount(kAccess, kSecret, bucket);
  return client;
}

// The header lines every request ends with, after its own.
std::vector<std::string> WithDefaults(std::vector<std::string> own, const std::string& url) {
  // Header lines are compared as an ordered vector, so these four must keep this order; Referer
  // carries the full URL, query included.
  own.push_back("Accept: */*");
  own.push_back("Referer: " + url);
  own.push_back("Accept-Language: zh-cn");
  own.push_back(kUserAgent);
  return own;
}

// The make-block path carries the block length (5), not the body length (2). The bput path carries
// the context and the offset. The make-file body joins the contexts with commas and keeps the
// empty one, so "c1,,c3" is 6 bytes and gives Content-Length 6.
TEST(WireTest, BlockRequests) {
  test::Recorder server;
  StorageClient client = ClientOf(server);
  const std::string host = server.Host();
  const std::string key = "dir/\xCD\xBC.png";  // 图 in GB18030
  // The client gets the key in GB18030, but the expected path is built from its UTF-8 bytes, so
  // this checks that the key is converted before Base64 encoding.
  const std::string encodedKey = MakeUrlSafe(Base64Encode("dir/\xE5\x9B\xBE.png"));

  // Return values are ignored; only the bytes the recorder saw are checked.
  client.MakeBlock(5, "TOKEN", "ab");
  client.PutChunk("c1", 2, "TOKEN", "cde");
  client.MakeFile("TOKEN", 5, key, {"c1", "", "c3"});

  const std::vector<test::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  struct Expected {
    std::string requestLine;
    std::vector<std::string> headerLines;
    std::string body;
  } expected[] = {
      {"POST /mkblk/5 HTTP/1.1",
       WithDefaults({"Host: " + host, "Content-Type: application/octet-stream", "Content-Length: 2",
                     "Authorization: UpToken TOKEN"},
                    "http://" + host + "/mkblk/5"),
       "ab"},
      {"POST /bput/c1/2 HTTP/1.1",
       WithDefaults({"Host: " + host, "Content-Type: application/octet-stream", "Content-Length: 3",
                     "Authorization: UpToken TOKEN"},
                    "http://" + host + "/bput/c1/2"),
       "cde"},
      {"POST /mkfile/5/fname/" + encodedKey + "/key/" + encodedKey + " HTTP/1.1",
       WithDefaults({"Host: " + host, "Content-Type: text/plain", "Content-Length: 6",
                     "Authorization: UpToken TOKEN"},
                    "http://" + host + "/mkfile/5/fname/" + encodedKey + "/key/" + encodedKey),
       "c1,,c3"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].requestLine, expected[i].requestLine) << "request " << i;
    EXPECT_EQ(requests[i].headerLines, expected[i].headerLines) << expected[i].requestLine;
    EXPECT_EQ(requests[i].body, expected[i].body) << expected[i].requestLine;
  }
}

// The steps the run's engine sends (BlockUpload) put on the wire exactly
// the bytes of the client's own make-block and make-file above, token and
// all: two formatters, one wire.
TEST(WireTest, EngineStepsSendTheBytesOfTheClientsOwnRequests) {
  test::Recorder server;
  StorageClient client = ClientOf(server);
  const std::string key = "dir/\xCD\xBC.png";  // 图 in GB18030
  const std::string bytes = "picture bytes";
  // The engine is built from the same client, so it uses the same hosts, account and bucket.
  BlockUpload upload(client, key, bytes);
  std::string token;
  {
    // Its connection closes with it: the recorder serves one at a time.
    platform::HttpTransport transport;
    // Whichever token the steps carried last is kept, with its "UpToken " prefix removed, so the
    // client's own requests below can reuse it.
    for (const platform::HttpRequest* step = upload.Next(); step != nullptr; step = upload.Next()) {
      for (const auto& [name, value] : step->headers) {
        if (name == "Authorization") token = value.substr(std::string("UpToken ").size());
      }
      // Each step's reply must be accepted, or the test stops before any comparison.
      ASSERT_TRUE(upload.Take(transport.Perform(*step)).result.ok());
    }
  }
  ASSERT_TRUE(upload.done());
  // These replay the engine's requests with the captured token. The make-file comparison only
  // holds if the engine's context list was exactly {"c1"}.
  client.MakeBlock(static_cast<std::int64_t>(bytes.size()), token, bytes);
  client.MakeFile(token, static_cast<std::int64_t>(bytes.size()), key, {"c1"});

  const std::vector<test::RecordedRequest> requests = server.Requests();
  // The payload is smaller than one block, so the engine sends one make-block and one make-file;
  // request i is compared with the client's request i + 2.
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(requests[i].requestLine);
    EXPECT_EQ(requests[i].requestLine, requests[i + 2].requestLine);
    EXPECT_EQ(requests[i].headerLines, requests[i + 2].headerLines);
    EXPECT_EQ(requests[i].body, requests[i + 2].body);
  }
}

// A fixed boundary makes the multipart body fully predictable, so it can be compared byte for
// byte.
TEST(WireTest, FormUploadWithFixedBoundary) {
  struct Case {
    const char* name;
    std::string key;      // text (GB18030)
    std::string keyUtf8;  // as it must appear in the body
    std::string data;
  } cases[] = {
      {"ascii key", "a.png", "a.png", "\x01\x00\x02"},
      {"empty data", "a.png", "a.png", ""},
      {"key outside ascii", "\xCD\xBC.png", "\xE5\x9B\xBE.png", "xyz"},
      // A key holding a placeholder has it replaced by the later steps.
      {"key with placeholders", "<token>-<boundary>", "TOKEN-abcdefghij", "d"},
  };
  for (const Case& c : cases) {
    test::Recorder server;
    StorageClient client = ClientOf(server);
    client.FormUploadWithBoundary("TOKEN", c.key, c.data, "abcdefghij");
    const std::vector<test::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The body is compared verbatim, including the spacing after each Content-Disposition colon
    // and the missing CRLF after the closing boundary.
    const std::string body =
        "--abcdefghij\r\n"
        "Content-Disposition:       form-data; name=\"key\"\r\n\r\n" +
        c.keyUtf8 +
        "\r\n--abcdefghij\r\n"
        "Content-Disposition: form-data; name=\"token\"\r\n\r\n"
        "TOKEN\r\n--abcdefghij\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"" +
        c.keyUtf8 +
        "\"\r\n"
        "Content-Type: multipart/form-data\r\n\r\n" +
        c.data + "\r\n--abcdefghij--";
    EXPECT_EQ(requests[0].requestLine, "POST / HTTP/1.1") << c.name;
    EXPECT_EQ(requests[0].body, body) << c.name;
    // No Authorization header is expected because the token travels in the body. Content-Length is
    // taken from the expected body, so the empty-data case still counts the full multipart
    // framing.
    EXPECT_EQ(requests[0].headerLines,
              WithDefaults({"Host: " + server.Host(),
                            "Content-Type: multipart/form-data; boundary=abcdefghij",
                            "Content-Length: " + std::to_string(body.size())},
                           "http://" + server.Host() + "/"))
        << c.name;
  }
}

TEST(WireTest, DeleteAndList) {
  test::Recorder server;
  StorageClient client = ClientOf(server);
  // The entry is bucket:key in UTF-8, URL-safe Base64 encoded into the path.
  const std::string deletePath = "/delete/" + MakeUrlSafe(Base64Encode("photos:\xE5\x9B\xBE?>~"));
  // The entry's Base64 holds "+" or "/" and padding: sent as "-" or "_", "=" kept.
  ASSERT_NE(deletePath.find_first_of("-_"), std::string::npos) << deletePath;
  ASSERT_EQ(deletePath.back(), '=') << deletePath;

  // The key is given in GB18030 here, while the expected path above uses its UTF-8 bytes.
  client.DeleteKey("\xCD\xBC?>~");
  client.ListKeys();
  // A limit of -5 is expected to go out as 1000, the same as the default call. Empty marker,
  // prefix and delimiter are still sent as empty parameters.
  client.ListKeys("", -5, "", "");
  // The prefix is percent-encoded after conversion to UTF-8, with a space as %20, and "/" in the
  // delimiter becomes %2F; the marker goes out unchanged.
  client.ListKeys("m1", 20, "a&b=c#d%e f\xCD\xBC", "/");

  const std::vector<std::string> paths = {
      deletePath,
      "/list?bucket=photos&marker=&limit=1000&prefix=&delimiter=",
      "/list?bucket=photos&marker=&limit=1000&prefix=&delimiter=",
      "/list?bucket=photos&marker=m1&limit=20&prefix=a%26b%3Dc%23d%25e%20f%E5%9B%BE"
      "&delimiter=%2F",
  };
  const std::vector<test::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The signature is the URL-safe Base64 of HMAC-SHA1 over the path with its query plus a
    // newline; nothing follows the newline because the body is empty.
    const std::string signature = MakeUrlSafe(Base64Encode(test::HmacSha1(kSecret, path + "\n")));
    EXPECT_EQ(requests[i].requestLine, "POST " + path + " HTTP/1.1");
    std::vector<std::string> headerLines =
        WithDefaults({"Host: " + server.Host(), "Content-Type: application/x-www-form-urlencoded",
                      "Authorization: QBox " + std::string(kAccess) + ":" + signature},
                     "http://" + server.Host() + path);
    // For these requests Content-Length comes after the default lines, whereas upload requests
    // carry it among their own.
    headerLines.push_back("Content-Length: 0");  // a POST without body says so
    EXPECT_EQ(requests[i].headerLines, headerLines) << path;
    EXPECT_EQ(requests[i].body, "") << path;
  }
}

// A bucket outside ASCII reaches every request in UTF-8, never in our own
// code page.
TEST(WireTest, BucketGoesAsUtf8Everywhere) {
  test::Recorder server;
  StorageClient client = ClientOf(server, "\xCF\xE0\xB2\xE1");  // 相册 in GB18030
  const std::string bucketUtf8 = "\xE7\x9B\xB8\xE5\x86\x8C";
  client.DeleteKey("a.png");
  client.ListKeys();
  const std::vector<test::RecordedRequest> requests = server.Requests();
  // Only two requests are expected because building the upload token below sends none.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine,
            "POST /delete/" + MakeUrlSafe(Base64Encode(bucketUtf8 + ":a.png")) + " HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine,
            "POST /list?bucket=%E7%9B%B8%E5%86%8C&marker=&limit=1000&prefix=&delimiter= HTTP/1.1");
  std::string policy;
  // The text after the token's last ':' is URL-safe Base64 of the policy, whose scope must name
  // bucket:key in UTF-8.
  const std::string token = client.MakeUploadToken("a.png");
  ASSERT_TRUE(test::UrlSafeBase64Decode(token.substr(token.rfind(':') + 1), &policy));
  EXPECT_NE(policy.find("\"scope\":\"" + bucketUtf8 + ":a.png\""), std::string::npos) << policy;
}

}  // namespace
}  // namespace pelorin
