// Upload-token checks of the emulator, in the order the service applies
// them, and the reply every failure gets.
#include <set>

#include "emulator_client.h"

namespace pelorin::test {
namespace {

// One row of the token table: how to build the header, and the status and error the three upload
// routes must give.
struct TokenCase {
  const char* name;
  // Builds the Authorization header value (empty: no header).
  std::function<std::string(const EmulatorAccount& a, const EmulatorAccount& other)> auth;
  // Either 200, 401 (the header, key or signature is wrong), 400 (the signed policy is malformed)
  // or 631 (the bucket is unknown).
  int status;
  const char* error;  // expected "error" member; "" for success
};

// Signs the given policy text exactly as passed, with the account's real secret, in the form
// "UpToken AK:signature:policy". A malformed policy therefore passes the signature check and
// reaches the policy checks.
std::string Signed(const EmulatorAccount& a, const std::string& policy) {
  return "UpToken " + a.accessKey + ":" + UrlSafeBase64(HmacSha1(a.secretKey, policy)) + ":" + policy;
}

// The rows run from the header form through the access key and signature to the policy, deadline
// and scope. Each failure is built so that the earlier checks pass.
const TokenCase kTokenCases[] = {
    {"valid", [](auto& a, auto&) { return "UpToken " + Token(a, a.bucket); }, 200, ""},
    {"no_header", [](auto&, auto&) { return std::string(); }, 401, "bad token"},
    {"other_scheme", [](auto& a, auto&) { return "Bearer " + Token(a, a.bucket); }, 401, "bad token"},
    {"scheme_in_lower_case", [](auto& a, auto&) { return "uptoken " + Token(a, a.bucket); }, 401, "bad token"},
    {"two_blanks_after_word", [](auto& a, auto&) { return "UpToken  " + Token(a, a.bucket); }, 401, "bad token"},
    {"two_parts", [](auto& a, auto&) { return "UpToken " + a.accessKey + ":" + UrlSafeBase64("x"); }, 401,
     "bad token"},
    {"four_parts", [](auto& a, auto&) { return "UpToken " + Token(a, a.bucket) + ":x"; }, 401, "bad token"},
    {"unknown_access_key",
     [](auto& a, auto&) {
       // Same secret, random access key, so only the key lookup can fail.
       EmulatorAccount stranger{RandomKey(), a.secretKey, a.bucket};
       return "UpToken " + Token(stranger, a.bucket);
     },
     401, "bad token"},
    {"signed_with_other_secret",
     [](auto& a, auto& other) {
       // The right access key, signed with the second account's secret, so the signature cannot
       // match.
       EmulatorAccount forged{a.accessKey, other.secretKey, a.bucket};
       return "UpToken " + Token(forged, a.bucket);
     },
     401, "bad token"},
    {"policy_changed_after_signing",
     [](auto& a, auto&) {
       // The original access key and signature are kept, and the policy is swapped for one scoped
       // to "bucket:x". The mismatch must be caught as 401 before the policy is read.
       std::string t = Token(a, a.bucket);
       std::string other = UrlSafeBase64(PolicyJson(a.bucket + ":x"));
       return "UpToken " + t.substr(0, t.rfind(':') + 1) + other;
     },
     401, "bad token"},
    {"signature_without_padding",
     [](auto& a, auto&) {
       // c1 is the first colon and c2 the last, so the text between them is the signature. Its
       // trailing '=' padding is stripped, and the result must still be refused.
       std::string t = Token(a, a.bucket);
       std::size_t c1 = t.find(':'), c2 = t.rfind(':');
       std::string sign = t.substr(c1 + 1, c2 - c1 - 1);
       while (!sign.empty() && sign.back() == '=') sign.pop_back();
       return "UpToken " + t.substr(0, c1 + 1) + sign + t.substr(c2);
     },
     401, "bad token"},
    {"policy_not_base64", [](auto& a, auto&) { return Signed(a, "not*base64"); }, 400, "invalid put policy"},
    {"policy_not_json", [](auto& a, auto&) { return Signed(a, UrlSafeBase64("scope=x")); }, 400,
     "invalid put policy"},
    {"policy_an_array", [](auto& a, auto&) { return Signed(a, UrlSafeBase64("[1,2]")); }, 400,
     "invalid put policy"},
    {"deadline_missing",
     [](auto& a, auto&) { return Signed(a, UrlSafeBase64("{\"scope\":\"" + a.bucket + "\"}")); }, 400,
     "invalid put policy"},
    {"deadline_a_string",
     [](auto& a, auto&) {
       // The deadline holds a number written as a string, which must count as an invalid policy
       // rather than a valid deadline.
       return Signed(a, UrlSafeBase64("{\"scope\":\"" + a.bucket + "\",\"deadline\":\"4000000000\"}"));
     },
     400, "invalid put policy"},
    {"deadline_passed", [](auto& a, auto&) { return "UpToken " + Token(a, a.bucket, -5); }, 401,
     "token out of date"},
    {"unknown_bucket", [](auto& a, auto&) { return "UpToken " + Token(a, "no-such-bucket"); }, 631,
     "no such bucket"},
    {"bucket_of_another_account", [](auto& a, auto& other) { return "UpToken " + Token(a, other.bucket); }, 631,
     "no such bucket"},
    {"scope_missing",
     [](auto& a, auto&) { return Signed(a, UrlSafeBase64("{\"deadline\":4000000000}")); }, 631,
     "no such bucket"},
    {"unknown_members_ignored",
     [](auto& a, auto&) {
       // The extra member zzz must not make an otherwise valid policy fail.
       return Signed(a, UrlSafeBase64("{\"scope\":\"" + a.bucket + "\",\"deadline\":4000000000,\"zzz\":[1]}"));
     },
     200, ""},
};

// The shared emulator fixture, run once per row of kTokenCases.
class UploadTokenTest : public EmulatorTest, public ::testing::WithParamInterface<TokenCase> {};

// Every route of the upload host applies the same checks before using the
// body; make-block, put-chunk and make-file are all tried.
TEST_P(UploadTokenTest, MakeBlockPutChunkAndMakeFileAnswerAsTheTableSays) {
  // The second account supplies another secret and bucket for the forged and cross-account rows.
  const TokenCase& c = GetParam();
  std::string auth = c.auth(acct_, Servers::SecondAccount());
  httplib::Headers h;
  // An empty auth string means no Authorization header is sent at all.
  if (!auth.empty()) h.emplace("Authorization", auth);

  // "hello" is 5 bytes, matching the declared block size of 5.
  Reply mkblk = Post(S().UploadHost(), "/mkblk/5", h, "hello");
  EXPECT_EQ(mkblk.status, c.status) << mkblk;
  if (c.status != 200) {
    EXPECT_EQ(mkblk.Error(), c.error) << mkblk;
  }

  // A good block to continue and assemble.
  Reply good = Post(S().UploadHost(), "/mkblk/10", UpAuth(BucketToken()), "hello");
  // This block is made with a valid token whatever the row, so that put-chunk and make-file have
  // real work to check against.
  ASSERT_EQ(good.status, 200) << good;
  // Appends "world" at offset 5 with the row's header.
  Reply bput = Post(S().UploadHost(), "/bput/" + good.Str("ctx") + "/5", h, "world");
  EXPECT_EQ(bput.status, c.status) << bput;
  if (c.status != 200) {
    EXPECT_EQ(bput.Error(), c.error) << bput;
    // Nothing was appended: the block continues at 5.
    bput = Post(S().UploadHost(), "/bput/" + good.Str("ctx") + "/5", UpAuth(BucketToken()), "world");
    // Retrying at offset 5 succeeds, proving the refused put-chunk left the block unchanged.
    ASSERT_EQ(bput.status, 200) << bput;
  }
  std::string key = "token-case";
  // Asks for a 10-byte file from the block's last ctx under key "token-case".
  Reply mkfile = Post(S().UploadHost(), MakeFilePath(10, &key), h, bput.Str("ctx"), "text/plain");
  EXPECT_EQ(mkfile.status, c.status) << mkfile;
  if (c.status != 200) {
    EXPECT_EQ(mkfile.Error(), c.error) << mkfile;
    // A refused make-file stores nothing under the key.
    EXPECT_EQ(Download(S(), "/token-case").status, 404);
  }
}

// Each test instance is named after its row, such as Cases/UploadTokenTest.valid/....
INSTANTIATE_TEST_SUITE_P(Cases, UploadTokenTest, ::testing::ValuesIn(kTokenCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EmulatorTest, HeaderNameInAnyCaseAndBlanksAfterTheColonAreAccepted) {
  // The header name is in mixed case, with four blanks after the colon, and Connection: close ends
  // the exchange after one reply.
  std::string request = "POST /mkblk/3 HTTP/1.1\r\nHost: x\r\naUtHoRiZaTiOn:    UpToken " + BucketToken() +
                        "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  // Sent raw: a client library would rewrite the header name.
  std::string reply = RawExchange(S().UploadHost(), request);
  // The reply begins with status 200, and offset 3 equals the three body bytes.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"offset\":3"), std::string::npos) << reply;
}

TEST_F(EmulatorTest, EveryReplyCarriesItsOwnRequestId) {
  std::set<std::string> ids;
  // Mixes success with failures: an unauthenticated block, an unknown route, a delete of a missing
  // key, and a missing download, across every host.
  std::vector<Reply> replies = {
      MakeBlock(S(), BucketToken(), "abc"),
      Post(S().UploadHost(), "/mkblk/3", {}, "abc"),
      Post(S().UploadHost(), "/nowhere", {}, ""),
      Managed(S().ManageHost(), acct_, "/delete/" + UrlSafeBase64(acct_.bucket + ":none")),
      Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket),
      Download(S(), "/none"),
  };
  for (const Reply& r : replies) {
    auto it = r.headers.find("X-Reqid");
    ASSERT_NE(it, r.headers.end()) << r;
    EXPECT_FALSE(it->second.empty());
    ids.insert(it->second);
  }
  // The set has as many entries as there are replies only if no two replies share an id.
  EXPECT_EQ(ids.size(), replies.size());
}

}  // namespace
}  // namespace pelorin::test
