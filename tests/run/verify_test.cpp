// Checking picture addresses on the transfer engine, against a runner whose
// answers the cases script: which requests go out (HEAD, ranged GET, whole
// GET) and what each sequence of answers is judged to be; the run's limits
// per host and its pace hold for the checks too. And which hosts a host
// choice takes.
#include "run/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fakes/simulated_runner.h"
#include "platform/clock.h"
#include "run/host_choice.h"
#include "run/picture_journal.h"

namespace pelorin {
namespace {

using fakes::SimulatedRunner;
using fakes::Status;
using platform::HttpResponse;
using State = VerifyOutcome::State;

// The PNG signature padded with 'p' up to size bytes, so two calls with the same size give equal
// bytes.
std::string Png(size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

std::string HeaderOf(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [n, v] : request.headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

// How a request went out, short: "HEAD", "GET range" or "GET".
std::string Kind(const SimulatedRunner::Sent& s) {
  if (s.request.method == "HEAD") return "HEAD";
  return HeaderOf(s.request, "Range").empty() ? "GET" : "GET range";
}

HttpResponse NoResponse(platform::TransportError error) {
  HttpResponse r;
  r.error = error;
  r.errorText = platform::TransportErrorName(error);
  return r;
}

class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() : wall_(1700000000000) {}

  // The engine gets no storage client and a fixed draw of 0.5. A failed verification still gets an
  // EXPECT failure and gives an empty list.
  std::vector<VerifyOutcome> Verify(const std::vector<VerifyTarget>& targets,
                                    VerifyOptions options = {}, TransferLimits limits = Limits()) {
    TransferEngine engine(
        runner_, nullptr, limits, [this] { return runner_.now(); }, [] { return 0.5; }, wall_);
    auto outcomes = VerifyAddresses(engine, targets, options);
    EXPECT_TRUE(outcomes.has_value());
    return outcomes.value_or(std::vector<VerifyOutcome>{});
  }

  static TransferLimits Limits() {
    TransferLimits limits;
    limits.jobs = 8;
    limits.pace = std::chrono::milliseconds(0);
    // With no retries, each request is one attempt, which the cases rely on when they compare
    // attempts with the number of requests.
    limits.retries = 0;
    return limits;
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const SimulatedRunner::Sent& s : runner_.sent) kinds.push_back(Kind(s));
    return kinds;
  }

  SimulatedRunner runner_;
  platform::FixedClock wall_;
};

TEST_F(VerifyTest, JudgesEachSequenceOfAnswers) {
  const std::string png = Png(100);
  // other equals png. otherBytes differs from both only at byte 50 and keeps the same 100-byte
  // size, so only a comparison of the bytes can tell them apart.
  const std::string other = Png(100);
  std::string otherBytes = other;
  otherBytes[50] = 'q';  // the same size, other bytes
  const RecordedPicture recorded{ContentHash(png), 100};
  const std::string image = "Content-Type: image/png\r\nContent-Length: 100";
  using Answer = std::function<HttpResponse(const std::string& kind)>;
  const struct Case {
    const char* name;
    bool record;
    bool deep;
    Answer answer;
    State state;
    int status;
    std::vector<std::string> kinds;
  } cases[] = {
      {"alive by HEAD",
       false,
       false,
       [&](auto) { return Status(200, "", image); },
       State::kAlive,
       200,
       {"HEAD"}},
      {"gone",
       false,
       false,
       [&](auto) { return Status(404, "", "Content-Type: text/html"); },
       State::kDead,
       404,
       {"HEAD"}},
      {"no answer",
       false,
       false,
       [&](auto) { return NoResponse(platform::TransportError::kConnect); },
       State::kDead,
       0,
       {"HEAD"}},
      {"HEAD refused, the first bytes asked for instead",
       false,
       false,
       [&](const std::string& kind) {
         // HEAD is refused with 405, so the first bytes are asked for instead. Those 20 bytes
         // carry the PNG signature and a Content-Range total of 100.
         return kind == "HEAD" ? Status(405)
                               : Status(206, png.substr(0, 20),
                                        "Content-Type: image/png\r\nContent-Range: bytes 0-19/100");
       },
       State::kAlive,
       206,
       {"HEAD", "GET range"}},
      {"a page, not a picture",
       false,
       false,
       [&](const std::string& kind) {
         // A 200 with text/html content is judged not a picture, once the first bytes have been
         // fetched.
         return Status(200, kind == "HEAD" ? "" : "<html>hi</html>", "Content-Type: text/html");
       },
       State::kNotPicture,
       200,
       {"HEAD", "GET range"}},
      {"a picture served with no image type",
       false,
       false,
       [&](const std::string& kind) {
         // The type says octet-stream, but the first bytes are a PNG. The bytes decide, so the
         // address is alive.
         return Status(kind == "HEAD" ? 200 : 206, kind == "HEAD" ? "" : png.substr(0, 20),
                       "Content-Type: application/octet-stream\r\nContent-Range: bytes 0-19/100");
       },
       State::kAlive,
       206,
       {"HEAD", "GET range"}},
      {"an empty resource cannot give its first bytes",
       false,
       false,
       [&](const std::string& kind) {
         // A HEAD giving Content-Length 0 is followed by a range request, which the server refuses
         // with 416. The address is judged not a picture, with status 416.
         return kind == "HEAD" ? Status(200, "", "Content-Length: 0") : Status(416);
       },
       State::kNotPicture,
       416,
       {"HEAD", "GET range"}},
      {"recorded, the size agrees",
       true,
       false,
       [&](auto) { return Status(200, "", image); },
       State::kAlive,
       200,
       {"HEAD"}},
      {"recorded, the size differs",
       true,
       false,
       [&](auto) { return Status(200, "", "Content-Type: image/png\r\nContent-Length: 99"); },
       State::kChanged,
       200,
       {"HEAD"}},
      {"recorded, no size told: the bytes are compared",
       true,
       false,
       [&](const std::string& kind) {
         // HEAD tells no length, so the whole picture is fetched and its hash compared with the
         // recorded one. otherBytes differs, so the state is kChanged.
         return Status(200, kind == "GET" ? otherBytes : "", "Content-Type: image/png");
       },
       State::kChanged,
       200,
       {"HEAD", "GET"}},
      {"deep: the bytes are fetched whole at once",
       true,
       true,
       [&](auto) { return Status(200, png, image); },
       State::kAlive,
       200,
       {"GET"}},
      {"deep: other bytes of the same size",
       true,
       true,
       [&](auto) { return Status(200, otherBytes, image); },
       State::kChanged,
       200,
       {"GET"}},
      {"deep does nothing more for an address not recorded",
       false,
       true,
       [&](auto) { return Status(200, "", image); },
       State::kAlive,
       200,
       {"HEAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.sent.clear();
    runner_.answer = [&](const SimulatedRunner::Sent& s) { return c.answer(Kind(s)); };
    // No recorded picture by default; only the record cases attach one.
    VerifyTarget target{"http://pics.test/a.png", std::nullopt};
    if (c.record) target.recorded = recorded;
    VerifyOptions options;
    options.deep = c.deep;
    const std::vector<VerifyOutcome> outcomes = Verify({target}, options);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(VerifyStateName(outcomes[0].state), std::string(VerifyStateName(c.state)))
        << outcomes[0].detail;
    EXPECT_EQ(outcomes[0].status, c.status);
    EXPECT_EQ(Kinds(), c.kinds);
    // Attempts equal the number of requests sent for the address.
    EXPECT_EQ(outcomes[0].attempts, static_cast<int>(c.kinds.size()));
  }
}

TEST_F(VerifyTest, PicturesWantedComeWithTheFirstRequestWhenSmallEnough) {
  const std::string small = Png(100);
  const std::string large = Png(5000);
  runner_.answer = [&](const SimulatedRunner::Sent& s) {
    const std::string& whole = s.request.url.find("small") != std::string::npos ? small : large;
    // The server sends at most 1000 bytes. The small picture of 100 bytes comes whole, and the
    // large one comes as 1000 of its 5000 bytes, with the full size in Content-Range.
    const size_t sent = std::min<size_t>(whole.size(), 1000);
    return Status(206, whole.substr(0, sent),
                  "Content-Type: image/png\r\nContent-Range: bytes 0-" + std::to_string(sent - 1) +
                      "/" + std::to_string(whole.size()));
  };
  VerifyOptions options;
  options.keepBodyBytes = 1000;

  const std::vector<VerifyOutcome> outcomes =
      Verify({{"http://pics.test/small.png", RecordedPicture{ContentHash(small), 100}},
              {"http://pics.test/large.png", RecordedPicture{ContentHash(large), 5000}}},
             options);

  EXPECT_EQ(Kinds(), (std::vector<std::string>{"GET range", "GET range"}));
  // The range asks for 16384 bytes even though only 1000 are to be kept.
  EXPECT_EQ(HeaderOf(runner_.sent[0].request, "Range"), "bytes=0-16383")
      << "never fewer than the bytes that tell a picture's kind";
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].state, State::kAlive);
  EXPECT_EQ(outcomes[0].body, small) << "came whole: kept, and its hash compared";
  EXPECT_EQ(outcomes[1].state, State::kAlive) << "the recorded size agrees";
  // The size comes from the Content-Range total of 5000 and matches the recorded size.
  EXPECT_EQ(outcomes[1].size, 5000);
  EXPECT_EQ(outcomes[1].body, "") << "only part of it came";
}

TEST_F(VerifyTest, ChecksKeepTheLimitsPerHostAndThePace) {
  runner_.answer = [](const SimulatedRunner::Sent&) {
    return Status(200, "", "Content-Type: image/png");
  };
  std::vector<VerifyTarget> targets;
  // Six checks on one host and one on another, with at most two at once per host and 300 ms of
  // pace.
  for (int n = 0; n < 6; ++n) {
    targets.push_back({"http://one.test/" + std::to_string(n) + ".png", std::nullopt});
  }
  targets.push_back({"http://two.test/a.png", std::nullopt});
  TransferLimits limits = Limits();
  limits.perHost = 2;
  limits.pace = std::chrono::milliseconds(300);

  const std::vector<VerifyOutcome> outcomes = Verify(targets, {}, limits);

  for (const VerifyOutcome& o : outcomes) EXPECT_EQ(o.state, State::kAlive);
  EXPECT_LE(runner_.maxPerHost, 2);
  std::vector<std::chrono::milliseconds> one;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    if (s.request.url.find("one.test") != std::string::npos) one.push_back(s.at);
    if (s.request.url.find("two.test") != std::string::npos) {
      EXPECT_EQ(s.at.count(), 0) << "another host does not wait for the first one's pace";
    }
  }
  ASSERT_EQ(one.size(), 6u);
  // Each start on one.test comes at least one pace after the one before it.
  for (size_t k = 1; k < one.size(); ++k) EXPECT_GE((one[k] - one[k - 1]).count(), 300) << k;
}

TEST(HostChoiceTest, ChoosesByHostPatterns) {
  const struct {
    std::vector<std::string> only;
    std::vector<std::string> skip;
    const char* address;
    bool chosen;
  } cases[] = {
      {{}, {}, "http://any.test/a.png", true},
      {{"old-cdn.example.com"}, {}, "https://OLD-CDN.example.com/a.png", true},
      {{"old-cdn.example.com"}, {}, "http://old-cdn.example.com:8080/a.png", true},
      {{"old-cdn.example.com"}, {}, "http://new-cdn.example.com/a.png", false},
      {{"old-cdn.example.com"}, {}, "http://x.old-cdn.example.com/a.png", false},
      {{"*.example.com"}, {}, "http://img.example.com/a.png", true},
      {{"*.example.com"}, {}, "http://example.com/a.png", false},
      {{"127.0.0.1:81"}, {}, "http://127.0.0.1:81/a.png", true},
      {{"127.0.0.1:81"}, {}, "http://127.0.0.1:82/a.png", false},
      {{"pics.test:80"}, {}, "http://pics.test/a.png", true},
      {{"https://old-cdn.example.com/img/"}, {}, "http://old-cdn.example.com/b.png", true},
      {{}, {"*.example.com"}, "http://img.example.com/a.png", false},
      {{}, {"*.example.com"}, "http://pics.test/a.png", true},
      {{"*.example.com"}, {"ads.example.com"}, "http://ads.example.com/a.png", false},
      {{"*.example.com"}, {"ads.example.com"}, "http://img.example.com/a.png", true},
      {{"[::1]"}, {}, "http://[::1]:8080/a.png", true},
  };
  // Hosts compare without regard to case. A port in the address matters only when the pattern
  // names one. "*." matches subdomains but not the bare domain. A URL pattern counts only by its
  // host. skip wins over only, and empty lists choose every host.
  for (const auto& c : cases) {
    EXPECT_EQ(HostChoice(c.only, c.skip).Chooses(c.address), c.chosen)
        << c.address << " only " << (c.only.empty() ? "" : c.only[0]) << " skip "
        << (c.skip.empty() ? "" : c.skip[0]);
  }
  // Spaces around each pattern are trimmed and empty entries are dropped.
  EXPECT_EQ(HostChoice::SplitPatterns(" a.test, ,*.b.test,"),
            (std::vector<std::string>{"a.test", "*.b.test"}));
}

}  // namespace
}  // namespace pelorin
