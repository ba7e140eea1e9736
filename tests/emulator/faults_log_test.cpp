// Fault injection, the request log, reset and restart.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "emulator_client.h"

namespace pelorin::test {
namespace {

using Action = Fault::Action;

// nth = 2 selects the second mkblk after injection. The listing in between is not counted, and the
// third mkblk succeeds again.
TEST_F(EmulatorTest, StatusFaultAnswersTheNthRequestOfItsKindOnly) {
  Fault f;
  f.kind = "mkblk";
  f.nth = 2;
  f.status = 503;
  f.body = "{\"error\":\"busy\"}";
  ASSERT_TRUE(S().InjectFault(f));
  // Requests of other kinds are not counted.
  EXPECT_EQ(Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket).status, 200);
  std::vector<int> statuses;
  // All three statuses are collected, so a mismatch shows the whole sequence.
  for (int i = 0; i < 3; ++i) statuses.push_back(MakeBlock(S(), BucketToken(), "abc").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200}));
}

TEST_F(EmulatorTest, FaultedRequestsHaveNoEffect) {
  struct Case {
    const char* name;
    Action action;
  } cases[] = {{"status", Action::Status}, {"close", Action::Close}, {"not_json", Action::NotJson}};
  for (const auto& c : cases) {
    // Removes the previous iteration's fault before injecting the next one.
    S().ClearFaults();
    std::string key = std::string("faulted-") + c.name;
    Fault f;
    f.kind = "mkfile";
    f.action = c.action;
    // Only mkfile is faulted; the make-block request inside UploadBlocks still succeeds and
    // returns a ctx.
    ASSERT_TRUE(S().InjectFault(f));
    Reply r = UploadBlocks(S(), BucketToken(), "data", &key);
    switch (c.action) {
      case Action::Status:
        // No status is set on the fault, and the expected reply is 599 with the error "injected
        // fault".
        EXPECT_EQ(r.status, 599) << c.name;
        EXPECT_EQ(r.Error(), "injected fault");
        break;
      case Action::Close:
        // Close gives no reply, which ToReply reports as status 0.
        EXPECT_EQ(r.status, 0) << c.name << ": no reply expected, got " << r;
        break;
      case Action::NotJson:
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_NE(r.body.size(), 0u);
        EXPECT_EQ(r.doc.type, json::Value::Type::Null) << r.body;
        break;
      default:
        break;
    }
    // A 404 shows the faulted mkfile stored nothing, whatever the client saw.
    EXPECT_EQ(Download(S(), "/" + key).status, 404) << c.name;
    // The fault was for one request only.
    EXPECT_EQ(UploadBlocks(S(), BucketToken(), "data", &key).status, 200) << c.name;
  }
}

TEST_F(EmulatorTest, DelayFaultAnswersLateButDoesTheWork) {
  Fault f;
  f.kind = "download";
  f.action = Action::Delay;
  f.delayMs = 600;
  // The upload happens before injection, and the fault only matches downloads anyway.
  f.times = 0;  // every download from now on
  std::string key = "slow";
  ASSERT_EQ(UploadBlocks(S(), BucketToken(), "late", &key).status, 200);
  ASSERT_TRUE(S().InjectFault(f));
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    Reply r = Download(S(), "/slow");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.body, "late");
    // 550 rather than 600 leaves room for timer granularity.
    EXPECT_GE(ms, 550) << "request " << i;
  }
  // A client that gives up early sees no reply.
  auto c = Client(S().DownloadDomain());
  // A 200 ms read timeout is shorter than the 600 ms delay, so this Get gets no result.
  c.set_read_timeout(0, 200000);
  EXPECT_FALSE(c.Get("/slow"));
  S().ClearFaults();
  EXPECT_EQ(Download(S(), "/slow").status, 200);
}

TEST_F(EmulatorTest, FaultsAreValidated) {
  Fault f;
  // An unknown kind is refused, and so is nth = 0.
  f.kind = "mkblock";
  EXPECT_FALSE(S().InjectFault(f));
  f.kind = "any";
  f.nth = 0;
  EXPECT_FALSE(S().InjectFault(f));
}

TEST_F(EmulatorTest, RequestLogKeepsHeadersInOrderAndNoSecrets) {
  S().ClearRequests();
  std::string token = BucketToken();
  // The request is written by hand, so header order, case and the extra blanks after "A-First:"
  // reach the server unchanged.
  std::string request = "POST /mkblk/4?x=%41 HTTP/1.1\r\nZ-Last: 1\r\nHost: here\r\nauthorization: UpToken " +
                        token + "\r\nA-First:   spaced\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  // rfind(prefix, 0) == 0 is a starts-with test.
  ASSERT_EQ(RawExchange(S().UploadHost(), request).rfind("HTTP/1.1 200", 0), 0u);
  Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket);

  std::vector<LoggedRequest> log = S().Requests();
  // Exactly two entries: the raw mkblk and the listing. ClearRequests removed earlier ones.
  ASSERT_EQ(log.size(), 2u);
  const LoggedRequest& r = log[0];
  EXPECT_EQ(r.server, "upload");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mkblk/4?x=%41");
  // The order and case are logged as sent, but the blanks after a colon shrink to one.
  EXPECT_EQ(r.headerLines, (std::vector<std::string>{"Z-Last: 1", "Host: here", "authorization: UpToken " + token,
                                                      "A-First: spaced", "Content-Length: 4",
                                                      "Connection: close"}));
  // Header lookup ignores case.
  EXPECT_EQ(r.Header("AUTHORIZATION"), "UpToken " + token);
  EXPECT_EQ(r.bodyLength, 4u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(log[1].server, "list");

  // The secret keys appear nowhere in the log.
  auto raw = Client(S().ControlHost()).Get("/requests");
  ASSERT_TRUE(raw);
  for (const auto& a : S().Options().accounts) EXPECT_EQ(raw->body.find(a.secretKey), std::string::npos);

  S().ClearRequests();
  EXPECT_TRUE(S().Requests().empty());
}

TEST_F(EmulatorTest, ResetRemovesObjectsContextsAndFaults) {
  std::string key = "x";
  ASSERT_EQ(UploadBlocks(S(), BucketToken(), "x", &key).status, 200);
  std::string ctx = MakeBlock(S(), BucketToken(), "abc").Str("ctx");
  Fault f;
  f.action = Action::Close;
  f.kind = "list";
  ASSERT_TRUE(S().InjectFault(f));
  S().Reset();
  EXPECT_EQ(Download(S(), "/x").status, 404);
  // A context made before Reset is refused with 701.
  EXPECT_EQ(Post(S().UploadHost(), "/mkfile/3", UpAuth(BucketToken()), ctx, "text/plain").status, 701);
  EXPECT_EQ(Managed(S().ListHost(), acct_, "/list?bucket=" + acct_.bucket).body,
            "{\"commonPrefixes\":[],\"items\":[]}");
}

TEST(EmulatorRestart, ObjectsSurviveARestartAndContextsDoNot) {
  // A private data directory with a random suffix, so runs do not share state with each other or
  // with the shared emulator.
  std::string data = (std::filesystem::temp_directory_path() / ("pelorin-restart-" + RandomKey().substr(0, 8))).string();
  EmulatorOptions options;
  options.dataDir = data;
  options.accounts.push_back({RandomKey(), RandomKey(), "keep"});
  const EmulatorAccount& a = options.accounts[0];
  // kBlock + 10 bytes forces a two-block upload.
  const std::string big = Bytes(kBlock + 10, 5);
  std::string ctx;
  {
    EmulatorProcess first;
    ASSERT_TRUE(first.Start(options)) << first.Error();
    std::string k1 = "one/big.bin", k2 = "two.txt";
    ASSERT_EQ(UploadBlocks(first, Token(a, "keep"), big, &k1).status, 200);
    ASSERT_EQ(UploadBlocks(first, Token(a, "keep"), "small", &k2).status, 200);
    // This ctx is never used by mkfile before the stop, so it is still pending when the emulator
    // stops.
    ctx = MakeBlock(first, Token(a, "keep"), "pending").Str("ctx");
    first.Stop();
  }
  // An upload cut short before its rename leaves a temporary file behind.
  std::ofstream(data + "/objects/keep/tmp-leftover") << "partial";
  EmulatorProcess second;
  ASSERT_TRUE(second.Start(options)) << second.Error();
  EXPECT_TRUE(Download(second, "/one/big.bin").body == big);
  EXPECT_EQ(Download(second, "/two.txt").body, "small");
  Reply list = Managed(second.ListHost(), a, "/list?bucket=keep");
  ASSERT_EQ(list.status, 200);
  // Two items: the leftover file is neither listed nor counted.
  ASSERT_EQ(list.doc.Find("items")->items.size(), 2u) << list;
  // items[0] is "one/big.bin" because listings follow byte order and 'o' sorts before 't'.
  EXPECT_EQ(list.doc.Find("items")->items[0].StringOr("hash", ""), ContentHash(big));
  EXPECT_FALSE(std::filesystem::exists(data + "/objects/keep/tmp-leftover"));
  // A context from before the restart is refused with 701.
  EXPECT_EQ(Post(second.UploadHost(), "/mkfile/7", UpAuth(Token(a, "keep")), ctx, "text/plain").status, 701);
  second.Stop();
  // Cleanup runs only when no ASSERT above ended the test early.
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace pelorin::test
