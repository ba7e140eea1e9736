// Settings of the whole emulator: latency on every reply, random faults
// drawn from a seed, and further ports of the picture site.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emulator_client.h"

namespace pelorin::test {
namespace {

// Talks to the control host. An empty json reads the current settings with GET, and anything else
// is POSTed as the new settings.
Reply Settings(const EmulatorProcess& s, const std::string& json) {
  auto c = Client(s.ControlHost());
  return json.empty() ? ToReply(c.Get("/settings"))
                      : ToReply(c.Post("/settings", json, "application/json"));
}

// Wall time of work in whole milliseconds, taken from the steady clock so that clock adjustments
// cannot skew it.
long long MillisecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Starts a private emulator for each test, so the settings a test changes never reach the shared
// servers or other tests.
class EmulatorSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorOptions options;
    options.accounts.push_back({RandomKey(), RandomKey(), "settings-bucket"});
    // The random eight-character suffix keeps concurrent runs from writing the same address file.
    address_ =
        (std::filesystem::temp_directory_path() / ("pelorin-address-" + RandomKey().substr(0, 8)))
            .string();
    // A latency of 300 ms for every reply, three picture-site ports, and the listening addresses
    // written to address_.
    options.extraArgs = {"--latency-ms", "300", "--picture-sites", "3", "--address-file", address_};
    ASSERT_TRUE(s_.Start(options)) << s_.Error();
    ASSERT_TRUE(AddPicture(s_, "p.png", "picture bytes"));
  }
  // Only the address file is removed here.
  void TearDown() override { std::filesystem::remove(address_); }
  // A token for the fixture's single account and its settings-bucket.
  std::string Token() { return test::Token(s_.Options().accounts[0], "settings-bucket"); }

  EmulatorProcess s_;
  std::string address_;
};

TEST_F(EmulatorSettingsTest, LatencyHoldsBackEveryReplyAndCanBeChanged) {
  const auto getPicture = [&] {
    EXPECT_EQ(ToReply(Client(s_.PictureBase().substr(7)).Get("/p.png")).body, "picture bytes");
  };
  const auto makeBlock = [&] { EXPECT_EQ(MakeBlock(s_, Token(), "abc").status, 200); };
  // Both the picture site and the upload host must be held back. The bound of 290 ms leaves 10 ms
  // of slack below the configured 300.
  EXPECT_GE(MillisecondsOf(getPicture), 290);
  EXPECT_GE(MillisecondsOf(makeBlock), 290);

  // The POST reply carries the resulting settings, so latencyMs must read back as 0.
  Reply set = Settings(s_, R"({"latencyMs":0})");
  ASSERT_EQ(set.status, 200) << set;
  EXPECT_EQ(set.doc.NumberOr("latencyMs", -1), 0);
  // A later GET must show the same value, so the change persists beyond the reply.
  EXPECT_EQ(Settings(s_, "").doc.NumberOr("latencyMs", -1), 0);
  // Settings the emulator cannot honour are refused whole.
  for (const char* bad : {R"({"latencyMs":-1})", R"({"latencyMs":1e9999})", R"({"faultRate":1.5})",
                          R"({"faultKinds":[]})", R"({"faultKinds":["explode"]})",
                          R"({"faultRate":0.5,"stallMs":"x"})", "[]"}) {
    // Negative, infinite or out-of-range numbers, an empty or unknown fault kind, a wrong type,
    // and a non-object body must each get 400.
    EXPECT_EQ(Settings(s_, bad).status, 400) << bad;
  }
  // faultRate is still 0 after the loop. The case pairing faultRate 0.5 with a bad stallMs
  // therefore applied no part of itself.
  EXPECT_EQ(Settings(s_, "").doc.NumberOr("faultRate", -1), 0);
}

TEST_F(EmulatorSettingsTest, PictureSiteAnswersOnEveryPort) {
  std::ifstream in(address_);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> sites;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    // Keeps only words beginning with "pictures" and takes the text after '='. If a word has no
    // '=', find returns npos, npos+1 wraps to 0, and the whole word is kept.
    if (word.rfind("pictures", 0) == 0) sites.push_back(word.substr(word.find('=') + 1));
  }
  // Three sites, matching --picture-sites 3 in SetUp.
  ASSERT_EQ(sites.size(), 3u) << line;
  for (const std::string& site : sites) {
    EXPECT_EQ(ToReply(Client(site).Get("/p.png")).body, "picture bytes") << site;
  }
}

// One request in ten fails, each kind in turn; the draws follow the seed, so
// the same seed gives the same statuses, and a failed request has no effect.
TEST_F(EmulatorSettingsTest, RandomFaultsFollowTheirSeed) {
  // Turns latency off and sets one request in ten to fault, with both kinds and seed 7.
  ASSERT_EQ(
      Settings(s_,
               R"({"latencyMs":0,"faultRate":0.1,"faultKinds":["status","close"],"faultSeed":7})")
          .status,
      200);
  const auto statuses = [&] {
    std::vector<int> out;
    // 60 make-block calls, each needing a 200 unless a fault is drawn.
    for (int i = 0; i < 60; ++i) out.push_back(MakeBlock(s_, Token(), "abc").status);
    return out;
  };
  const std::vector<int> first = statuses();
  // Setting the seed again restarts the draws, so the second run of 60 must give the same statuses
  // in the same order.
  ASSERT_EQ(Settings(s_, R"({"faultSeed":7})").status, 200);
  EXPECT_EQ(statuses(), first);
  const auto count = [&](int status) { return std::count(first.begin(), first.end(), status); };
  // 599 is the status fault, and 0 means the connection closed with no reply. At a rate of 0.1,
  // about 6 of 60 are expected, and the bounds of more than 0 and fewer than 20 allow the spread.
  EXPECT_GT(count(599) + count(0), 0);
  EXPECT_LT(count(599) + count(0), 20);
  // Every request is either a success or one of the two fault kinds; no other status appears.
  EXPECT_EQ(count(200) + count(599) + count(0), 60);

  // Every request fails: a failed form of each kind stores nothing.
  for (const char* kind : {"status", "close"}) {
    // Builds, for example, {"faultRate":1,"faultKinds":["status"]}, so every request fails with
    // that one kind.
    ASSERT_EQ(Settings(s_, std::string(R"({"faultRate":1,"faultKinds":[")") + kind + "\"]}").status,
              200);
    std::string key = std::string("random-") + kind;
    Reply r = UploadBlocks(s_, Token(), "data", &key);
    EXPECT_EQ(r.status, std::string(kind) == "status" ? 599 : 0) << kind << ": " << r;
    // Faults are turned off before the download, so the 404 check is not itself faulted.
    ASSERT_EQ(Settings(s_, R"({"faultRate":0})").status, 200);
    // The key was never stored, showing that a failed upload has no effect.
    EXPECT_EQ(Download(s_, "/" + key).status, 404) << kind;
  }
}

// A stall holds the request past the client's patience and then closes.
TEST_F(EmulatorSettingsTest, StallOutlastsTheClient) {
  // Every request now stalls for 2000 ms before closing.
  ASSERT_EQ(
      Settings(s_, R"({"latencyMs":0,"faultRate":1,"faultKinds":["stall"],"stallMs":2000})").status,
      200);
  auto c = Client(s_.UploadHost());
  // The client waits only 0.3 s, far less than the 2000 ms stall.
  c.set_read_timeout(0, 300000);
  Reply r;
  const long long ms = MillisecondsOf(
      [&] { r = ToReply(c.Post("/mkblk/3", UpAuth(Token()), "abc", "application/octet-stream")); });
  EXPECT_EQ(r.status, 0) << r;
  // At least 250 ms shows the client waited out its own timeout rather than being refused at once.
  EXPECT_GE(ms, 250);
  ASSERT_EQ(Settings(s_, R"({"faultRate":0})").status, 200);
  // Once faults are off, the upload host answers normally again.
  EXPECT_EQ(MakeBlock(s_, Token(), "abc").status, 200);
}

// Each argument pair is out of range: a fault rate above 1, an unknown fault kind, a negative
// latency, and zero picture sites. Start must fail for each.
TEST(EmulatorOptions, RefusesBadSettings) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--fault-rate", "2"},
                                        {"--fault-kinds", "status,boom"},
                                        {"--latency-ms", "-5"},
                                        {"--picture-sites", "0"}}) {
    EmulatorProcess s;
    EmulatorOptions options;
    options.accounts.push_back({RandomKey(), RandomKey(), "b"});
    options.extraArgs = args;
    EXPECT_FALSE(s.Start(options)) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace pelorin::test
