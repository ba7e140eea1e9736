// The transfer engine's policy, driven through a runner whose exchanges end
// on a simulated clock: how many run at once, per host and in all, when
// each may start (pacing, backoff, Retry-After), what is tried again and
// what never is, and that a block upload sends again only its failed step.
#include "run/transfer_engine.h"

#include "fakes/memory_folder.h"
#include "fakes/memory_journal.h"
#include "fakes/simulated_runner.h"

#include "cli/outcome_json.h"
#include "run/picture_journal.h"
#include "run/relink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/clock.h"
#include "run/picture_kind.h"
#include "session/wording.h"
#include "storage/block/storage_client.h"

namespace pelorin {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using std::chrono::milliseconds;
using TimePoint = TransferEngine::TimePoint;

// Stands for an exchange that never got an answer: no HTTP status is set, only the transport error
// and its name as the error text.
HttpResponse NoResponse(platform::TransportError error) {
  HttpResponse r;
  r.error = error;
  r.errorText = platform::TransportErrorName(error);
  return r;
}

// The eight-byte PNG signature followed by filler bytes. A 200 whose body starts this way counts
// as a picture, while a body such as "<html>" is a failure that is not tried again.
std::string Png() {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
}

using fakes::SimulatedRunner;
using fakes::Status;

// The service's answers to the steps of a block upload, in order.
HttpResponse ServiceAnswer(const SimulatedRunner::Sent& s) {
  // A make-block answer names the size of the block it received, so the make-file body shows which
  // blocks were joined and in what order. For example, a 4194304-byte block is answered with ctx
  // "ctx4194304". Every other step gets a name and hash answer.
  const std::string& url = s.request.url;
  if (url.find("/mkblk/") != std::string::npos) {
    return Status(200, "{\"ctx\":\"ctx" + std::to_string(s.body.size()) + "\"}");
  }
  return Status(200, "{\"name\":\"k\",\"hash\":\"h\"}");
}

// Matches the step by substring anywhere in the URL, so "/mkblk/" and "/mkfile/" are told apart by
// their path segment.
bool IsStep(const SimulatedRunner::Sent& s, const char* step) {
  return s.request.url.find(step) != std::string::npos;
}

// Header names compare without regard to case. An absent header gives the empty string, so absent
// and empty look the same to callers.
std::string HeaderOf(const HttpRequest& request, const std::string& name) {
  for (const auto& [n, v] : request.headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return "";
}

// Each test builds its own engine through Engine() over the shared simulated runner, the fixed
// wall clock and a storage client. It then reads back what the runner saw and what each completion
// routine recorded.
class TransferEngineTest : public ::testing::Test {
 protected:
  // The default answer gives every request a 200 with a picture. The storage client uploads to
  // host up.test and reads the same fixed wall clock, so a test can move that clock (as the token
  // test does) and change what the client signs.
  TransferEngineTest() : wall_(1700000000000) {
    runner_.answer = [](const SimulatedRunner::Sent&) { return Status(200, Png()); };
    client_.SetAccount("access", "secret", "bucket", "up.test");
    client_.SetClock(&wall_);
  }

  // The engine's steady time is the runner's simulated time, so pacing and backoff are measured on
  // it. Its jitter draw is random_, read on each call so a test can change it. The wall clock is
  // what Retry-After dates are compared against.
  TransferEngine Engine(TransferLimits limits) {
    return TransferEngine(
        runner_, &client_, limits, [this] { return runner_.now(); }, [this] { return random_; },
        wall_);
  }

  // Queues a download of url whose outcome lands in results[url].
  void Download(TransferEngine& engine, const std::string& url) {
    // A later outcome for the same URL overwrites the earlier one, so each URL keeps only its last
    // result and its attempt count.
    engine.Download(url, [this, url](FetchResult f, int attempts) {
      downloads_[url] = {f.result, attempts};
    });
  }

  struct Outcome {
    Result result;
    int attempts = 0;
  };

  SimulatedRunner runner_;
  platform::FixedClock wall_;
  StorageClient client_;
  // At 0.5 every backoff pause is half of its ceiling, which keeps the expected start times exact.
  double random_ = 0.5;
  std::map<std::string, Outcome> downloads_;
};

// HostOf lowercases the host and adds the scheme's default port when none is given (80 or 443). It
// drops user info, path, query and fragment, and keeps IPv6 brackets, so a.test and a.test:8080
// are different hosts.
TEST(TransferPolicy, HostIdentityIsHostAndPort) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://Pics.Test/a.png", "pics.test:80"},
      {"http://pics.test:80/a.png", "pics.test:80"},
      {"http://pics.test:8080/a.png", "pics.test:8080"},
      {"https://pics.test/a.png?x=1", "pics.test:443"},
      {"http://user@pics.test#f", "pics.test:80"},
      {"http://[::1]:81/a", "[::1]:81"},
      {"http://[::1]/a", "[::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.url), c.host) << c.url;
}

// The ceiling is base times two to the power (attempt − 1), capped, and the pause is the draw
// times the ceiling, rounded down. Attempt 1 has ceiling 500, so 0.5 gives 250. Attempt 4 has
// ceiling 4000, so 0.5 gives 2000. Attempt 5 would double to 8000 but stays at 4000, so again
// 2000. Attempt 9 at 0.9999 gives 3999.
TEST(TransferPolicy, BackoffIsFullJitterUnderADoublingCeiling) {
  TransferLimits limits;
  limits.backoffBase = milliseconds(500);
  limits.backoffCap = milliseconds(4000);
  const struct {
    int attempt;
    double random;
    long long delay;
  } cases[] = {
      {1, 0.0, 0},    {1, 0.5, 250},  {1, 0.9999, 499},  {2, 0.5, 500},   {3, 0.5, 1000},
      {4, 0.5, 2000}, {5, 0.5, 2000}, {9, 0.9999, 3999}, {40, 0.5, 2000},  // the ceiling stays at
                                                                           // the cap however many
                                                                           // attempts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempt, std::nullopt, c.random, limits).count(), c.delay)
        << "attempt " << c.attempt << " random " << c.random;
  }
  // Retry-After is a floor, never shortened by the draw, never lengthening
  // a longer draw.
  EXPECT_EQ(RetryDelay(1, milliseconds(3000), 0.1, limits), milliseconds(3000));
  // Attempt 4 has a ceiling of 4000, so the draw of 0.9 gives 3600. That already exceeds the 100
  // ms floor, so the draw stands.
  EXPECT_EQ(RetryDelay(4, milliseconds(100), 0.9, limits), milliseconds(3600));
  // Whatever the draw, the pause stays within [0, ceiling).
  for (double r : {0.0, 0.1, 0.5, 0.99, 1.0}) {
    // Attempt 3 has a 2000 ms ceiling. Even a draw of exactly 1.0 must come out strictly below it.
    const milliseconds d = RetryDelay(3, std::nullopt, r, limits);
    EXPECT_GE(d.count(), 0);
    EXPECT_LT(d.count(), 2000);
  }
}

TEST(TransferPolicy, RetryAfterInSecondsOrAsADate) {
  // now is in seconds, while the results are in milliseconds. 08:50:07 is 30 s after now, hence
  // 30000. Seconds may have surrounding spaces, but a negative count, a zone other than GMT, a
  // word or an empty value gives no value.
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<long long> ms;
  } cases[] = {
      {"120", 120000},
      {" 0 ", 0},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0},  // past: no wait
      {"Wed, 01 Mar 2000 00:00:00 GMT", (951868800LL - now) * 1000},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseRetryAfter(c.value, now);
    // ASSERT rather than EXPECT, so that a missing value is never dereferenced below.
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.ms) << c.value;
    }
  }
}

TEST_F(TransferEngineTest, AtMostJobsAtOnceAndTwoPerHost) {
  TransferLimits limits;
  limits.jobs = 4;
  limits.perHost = 2;
  limits.pace = milliseconds(0);
  TransferEngine engine = Engine(limits);
  // Three hosts, two of them differing only in the port.
  std::vector<std::string> urls;
  // Eighteen URLs, six for each of the three hosts.
  for (int i = 0; i < 6; ++i) {
    for (const char* host : {"http://a.test", "http://a.test:8080", "http://b.test"}) {
      urls.push_back(std::string(host) + "/" + std::to_string(i) + ".png");
    }
  }
  for (const std::string& url : urls) Download(engine, url);
  // Run returns true when every queued transfer has ended; the abort and quit tests show it
  // returning false.
  ASSERT_TRUE(engine.Run());
  EXPECT_EQ(downloads_.size(), urls.size());
  EXPECT_EQ(runner_.maxInFlight, 4);
  // maxInFlight and maxPerHost are the peaks the runner observed, so these check that the limits
  // were reached and never exceeded.
  EXPECT_EQ(runner_.maxPerHost, 2);
  // 18 exchanges of 100 ms, 4 at a time: 5 rounds, not 18.
  EXPECT_EQ(runner_.Elapsed(), milliseconds(500));
}

TEST_F(TransferEngineTest, OneHostsPaceHoldsNoOtherHostAndNoUpload) {
  TransferLimits limits;
  limits.jobs = 8;
  limits.pace = milliseconds(1000);
  // Exchanges take 10 ms here instead of the 100 ms the other timings assume.
  runner_.latency = milliseconds(10);
  // Downloads use GET and get a picture; every other method is an upload step and gets the
  // service's answer.
  runner_.answer = [](const SimulatedRunner::Sent& s) {
    return s.request.method == "GET" ? Status(200, Png()) : ServiceAnswer(s);
  };
  TransferEngine engine = Engine(limits);
  for (int i = 0; i < 3; ++i) {
    Download(engine, "http://a.test/" + std::to_string(i));
    Download(engine, "http://b.test/" + std::to_string(i));
  }
  int uploaded = 0;
  for (int i = 0; i < 3; ++i) {
    // Counts successful uploads only, since r.ok() adds one on success and zero otherwise.
    engine.Upload("k" + std::to_string(i), Png(), [&](Result r, int) { uploaded += r.ok(); });
  }
  ASSERT_TRUE(engine.Run());
  EXPECT_EQ(uploaded, 3);
  std::map<std::string, std::vector<long long>> startsByHost;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    startsByHost[HostOf(s.request.url)].push_back(s.at.count());
  }
  // Each host's downloads start one pace apart, and both hosts start at 0, so one host's pace does
  // not delay the other.
  EXPECT_EQ(startsByHost["a.test:80"], (std::vector<long long>{0, 1000, 2000}));
  EXPECT_EQ(startsByHost["b.test:80"], (std::vector<long long>{0, 1000, 2000}));
  // Each upload: make-block at once, make-file right after it.
  EXPECT_EQ(startsByHost["up.test:80"], (std::vector<long long>{0, 0, 0, 10, 10, 10}));
}

TEST_F(TransferEngineTest, OneAtATimeEachTransferFollowedByThePace) {
  TransferLimits limits;
  limits.jobs = 1;
  // With one job, each 100 ms exchange is followed by the 300 ms pace even when the next URL is on
  // another host. That gives starts of 0, 100 + 300 = 400, and 800.
  limits.pace = milliseconds(300);
  TransferEngine engine = Engine(limits);
  for (const char* url : {"http://a.test/1", "http://b.test/2", "http://a.test/3"}) {
    Download(engine, url);
  }
  ASSERT_TRUE(engine.Run());
  std::vector<std::string> order;
  std::vector<long long> starts;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    order.push_back(s.request.url);
    starts.push_back(s.at.count());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"http://a.test/1", "http://b.test/2", "http://a.test/3"}));
  EXPECT_EQ(starts, (std::vector<long long>{0, 400, 800}));
  EXPECT_EQ(runner_.maxInFlight, 1);
}

TEST_F(TransferEngineTest, TransientFailuresBackOffThenGiveUp) {
  TransferLimits limits;
  // Three retries make four attempts in all.
  limits.retries = 3;
  limits.pace = milliseconds(0);
  limits.backoffBase = milliseconds(1000);
  runner_.answer = [](const SimulatedRunner::Sent&) { return Status(503); };
  random_ = 0.5;
  TransferEngine engine = Engine(limits);
  Download(engine, "http://a.test/x.png");
  ASSERT_TRUE(engine.Run());
  std::vector<long long> starts;
  for (const SimulatedRunner::Sent& s : runner_.sent) starts.push_back(s.at.count());
  // 100 ms exchanges; pauses of half of 1, 2 and 4 seconds.
  EXPECT_EQ(starts, (std::vector<long long>{0, 600, 1700, 3800}));
  // After the last try fails, the download reports that try's status.
  EXPECT_EQ(downloads_["http://a.test/x.png"].result.status, 503);
  EXPECT_EQ(downloads_["http://a.test/x.png"].attempts, 4);
}

TEST_F(TransferEngineTest, RetryAfterIsWaitedForAndAFarOneEndsTheTries) {
  TransferLimits limits;
  // A Retry-After longer than this limit is not waited for at all.
  limits.retryAfterLimit = milliseconds(60000);
  std::map<std::string, int> calls;
  runner_.answer = [&](const SimulatedRunner::Sent& s) {
    // Counted per URL, so only the first exchange of each URL gets the special answer and its
    // retry succeeds.
    const int call = ++calls[s.request.url];
    if (s.request.url.find("/soon") != std::string::npos && call == 1) {
      return Status(429, "", "Retry-After: 5");
    }
    if (s.request.url.find("/date") != std::string::npos && call == 1) {
      // 20 s after the wall clock's now.
      return Status(503, "", "Retry-After: Tue, 14 Nov 2023 22:13:40 GMT");
    }
    if (s.request.url.find("/never") != std::string::npos) {
      return Status(503, "", "Retry-After: 3600");
    }
    return Status(200, Png());
  };
  TransferEngine engine = Engine(limits);
  Download(engine, "http://a.test/soon");
  // The same engine runs again after a finished run. runner_.sent and the simulated clock carry
  // over, so later checks index past the earlier sends.
  ASSERT_TRUE(engine.Run());
  ASSERT_EQ(runner_.sent.size(), 2u);
  // The first exchange ends at 100 ms and the retry starts exactly 5 s later, with no jitter added
  // on top of the Retry-After.
  EXPECT_EQ(runner_.sent[1].at.count(), 100 + 5000);

  Download(engine, "http://b.test/date");
  ASSERT_TRUE(engine.Run());
  ASSERT_EQ(runner_.sent.size(), 4u);
  // Measured as a difference between two sends, because the simulated clock no longer starts at 0
  // after the first run.
  EXPECT_EQ(runner_.sent[3].at - runner_.sent[2].at, milliseconds(100 + 20000));
  EXPECT_TRUE(downloads_["http://b.test/date"].result.ok());
  EXPECT_EQ(downloads_["http://b.test/date"].attempts, 2);

  Download(engine, "http://c.test/never");
  ASSERT_TRUE(engine.Run());
  // Every try of /never answers with 3600 s, far over the 60 s limit. The download ends after its
  // single attempt even though the default limits allow retries.
  EXPECT_EQ(runner_.sent.size(), 5u) << "an hour's Retry-After is not waited for";
  EXPECT_EQ(downloads_["http://c.test/never"].attempts, 1);
}

TEST_F(TransferEngineTest, OnlyPassingFailuresAreTriedAgain) {
  using platform::TransportError;
  const struct {
    const char* name;
    HttpResponse response;
    bool retried;
  } cases[] = {
      {"cannot connect", NoResponse(TransportError::kConnect), true},
      {"timeout", NoResponse(TransportError::kTimeout), true},
      {"connection reset", NoResponse(TransportError::kOther), true},
      {"408", Status(408), true},
      {"429", Status(429), true},
      {"500", Status(500), true},
      {"599", Status(599), true},
      {"host not found", NoResponse(TransportError::kResolve), false},
      {"too large", NoResponse(TransportError::kTooLarge), false},
      {"certificate", NoResponse(TransportError::kCertificate), false},
      {"404", Status(404), false},
      {"403", Status(403), false},
      {"not a picture (200)", Status(200, "<html>"), false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty send list and empty outcomes, with a fresh engine. The answer
    // captures the case by reference, which is valid only within this iteration.
    runner_.sent.clear();
    downloads_.clear();
    runner_.answer = [&](const SimulatedRunner::Sent&) { return c.response; };
    TransferLimits limits;
    // Two retries mean three sends for a failure that is tried again and one for a failure that is
    // final.
    limits.retries = 2;
    TransferEngine engine = Engine(limits);
    Download(engine, "http://a.test/p");
    ASSERT_TRUE(engine.Run()) << c.name;
    EXPECT_EQ(runner_.sent.size(), c.retried ? 3u : 1u) << c.name;
    EXPECT_EQ(downloads_["http://a.test/p"].attempts, c.retried ? 3 : 1) << c.name;
  }
}

TEST_F(TransferEngineTest, NoRetriesWhenRetriesIsZero) {
  TransferLimits limits;
  limits.retries = 0;
  // 599 is tried again in the previous test, so only retries = 0 keeps this to a single send.
  runner_.answer = [](const SimulatedRunner::Sent&) { return Status(599); };
  TransferEngine engine = Engine(limits);
  Download(engine, "http://a.test/p");
  ASSERT_TRUE(engine.Run());
  EXPECT_EQ(runner_.sent.size(), 1u);
}

TEST_F(TransferEngineTest, ABlockUploadSendsAgainOnlyTheBlockThatFailed) {
  // Two full blocks and a 7-byte tail: 2 × 4194304 + 7 = 8388615 bytes.
  const std::string content(static_cast<size_t>(StorageClient::kBlockSize) * 2 + 7, 'c');
  int secondBlockSends = 0;
  // Only the first send of the second block fails, matched by its exact body. Every later send of
  // that block succeeds.
  runner_.answer = [&](const SimulatedRunner::Sent& s) {
    if (IsStep(s, "/mkblk/") &&
        s.body == content.substr(StorageClient::kBlockSize * 1, StorageClient::kBlockSize) &&
        ++secondBlockSends == 1) {
      return Status(599, "{\"error\":\"busy\"}");
    }
    return ServiceAnswer(s);
  };
  // Default limits, which allow at least the one repeat this upload needs.
  TransferEngine engine = Engine({});
  Result stored;
  int attempts = 0;
  engine.Upload("big.bin", content, [&](Result r, int a) {
    stored = r;
    attempts = a;
  });
  ASSERT_TRUE(engine.Run());
  EXPECT_TRUE(stored.ok()) << Describe(stored);
  // The upload counts two attempts, although only one of its steps went again.
  EXPECT_EQ(attempts, 2);
  std::vector<std::string> steps;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    steps.push_back(s.request.url.substr(s.request.url.find('/', 7)));
  }
  // The first block is sent once, the second twice (failed and then repeated), the tail once, and
  // a single make-file for the total of 8388615 bytes follows.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "/mkblk/4194304", "/mkblk/4194304", "/mkblk/4194304", "/mkblk/7",
                       "/mkfile/8388615/fname/YmlnLmJpbg==/key/YmlnLmJpbg=="}));
  // The make-file body joins the block contexts in block order, separated by commas. Each context
  // names its block size through ServiceAnswer.
  EXPECT_EQ(runner_.sent.back().body, "ctx4194304,ctx4194304,ctx7");
}

TEST_F(TransferEngineTest, ATokenOutOfDateIsMadeAfreshAndABadOneIsFinal) {
  for (const char* error : {"token out of date", "bad token"}) {
    runner_.sent.clear();
    int makeFiles = 0;
    runner_.answer = [&](const SimulatedRunner::Sent& s) {
      // Only the first make-file is refused with 401. Moving the wall clock forward 7 s changes
      // the deadline the client signs into its next token.
      if (IsStep(s, "/mkfile/") && ++makeFiles == 1) {
        wall_.Advance(milliseconds(7000));  // the next token has another deadline
        return Status(401, std::string("{\"error\":\"") + error + "\"}");
      }
      return ServiceAnswer(s);
    };
    TransferEngine engine = Engine({});
    Result stored;
    engine.Upload("k.png", Png(), [&](Result r, int) { stored = r; });
    ASSERT_TRUE(engine.Run());
    if (std::string(error) == "bad token") {
      EXPECT_EQ(stored.code, ResultCode::kAuthorization);
      // Two sends: the make-block and the one refused make-file.
      EXPECT_EQ(runner_.sent.size(), 2u) << "a bad token is not sent again";
      continue;
    }
    EXPECT_TRUE(stored.ok()) << Describe(stored);
    // Three sends: the make-block, the refused make-file and the repeated make-file.
    ASSERT_EQ(runner_.sent.size(), 3u);
    const std::string first = HeaderOf(runner_.sent[1].request, "Authorization");
    const std::string second = HeaderOf(runner_.sent[2].request, "Authorization");
    EXPECT_TRUE(IsStep(runner_.sent[2], "/mkfile/"));
    EXPECT_NE(first, second) << "the make-file went again with a fresh token";
    // The repeat starts as soon as the refused one ends, with no backoff pause between them.
    EXPECT_EQ(runner_.sent[2].at, runner_.sent[1].at + runner_.latency) << "at once";
  }
}

TEST_F(TransferEngineTest, FinalUploadFailuresAreNotSentAgain) {
  // Each of these statuses on make-file is final. The reported status is the service's own, and
  // there are only two sends: the make-block and the refused make-file.
  for (int status : {614, 401, 403, 631, 400}) {
    runner_.sent.clear();
    runner_.answer = [&](const SimulatedRunner::Sent& s) {
      return IsStep(s, "/mkfile/") ? Status(status, "{\"error\":\"no\"}") : ServiceAnswer(s);
    };
    TransferEngine engine = Engine({});
    Result stored;
    engine.Upload("k.png", Png(), [&](Result r, int) { stored = r; });
    ASSERT_TRUE(engine.Run());
    EXPECT_EQ(stored.status, status);
    EXPECT_EQ(runner_.sent.size(), 2u) << status;
  }
}

// An aborted exchange makes Run return false without calling either download's completion routine.
// Nothing is left in flight.
TEST_F(TransferEngineTest, AnAbortedWaitEndsTheRunWithoutTheRoutines) {
  runner_.answer = [](const SimulatedRunner::Sent&) {
    return NoResponse(platform::TransportError::kAborted);
  };
  TransferEngine engine = Engine({});
  Download(engine, "http://a.test/1");
  Download(engine, "http://a.test/2");
  EXPECT_FALSE(engine.Run());
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(runner_.InFlight(), 0u);
}

TEST_F(TransferEngineTest, AQuitWhileOnlyAPaceIsAwaitedEndsTheRun) {
  TransferLimits limits;
  // A 10 s pace on one host means the second download has to wait after the first one.
  limits.pace = milliseconds(10000);
  TransferEngine engine = Engine(limits);
  // The first download's routine asks the runner to stop while the only thing left is the pace.
  // The routine writes nothing to downloads_, which is why downloads_ stays empty.
  engine.Download("http://a.test/1", [&](FetchResult, int) { runner_.stopAsked = true; });
  Download(engine, "http://a.test/2");
  EXPECT_FALSE(engine.Run());
  EXPECT_EQ(runner_.sent.size(), 1u) << "the paced download never starts";
  EXPECT_TRUE(downloads_.empty());
}

// --- The run over the engine -------------------------------------------------

using fakes::MemoryFolder;
using fakes::StillClock;

// What the run told, in order.
class Told final : public RunEvents {
 public:
  // Records only the index; the second argument is ignored.
  void Downloaded(int index, int, const LinkOutcome&) override {
    lines.push_back("downloaded " + std::to_string(index));
  }
  void DownloadsDone() override { lines.push_back("downloads done"); }
  void Uploaded(const LinkOutcome& link) override {
    lines.push_back("uploaded " + link.oldAddress);
  }
  std::vector<std::string> lines;
};

class RelinkOverEngine : public TransferEngineTest {
 protected:
  // Each GET's picture ends with its own URL, so every stored copy can be traced back to its
  // source. Any URL containing "/busy" always answers 503.
  RelinkReport Run(const std::string& text, TransferLimits limits, Told& told) {
    client_.SetPublicDomain("cdn.test");
    runner_.answer = [](const SimulatedRunner::Sent& s) {
      if (s.request.method != "GET") return ServiceAnswer(s);
      if (s.request.url.find("/busy") != std::string::npos) return Status(503);
      return Status(200, Png() + s.request.url);
    };
    TransferEngine engine = Engine(limits);
    RunParts parts{client_, folder_, clock_, engine};
    return RelinkRun(parts, "cdn.test").Run(text, told);
  }

  // When the first request of each kind started.
  milliseconds FirstStart(const char* method) const {
    for (const SimulatedRunner::Sent& s : runner_.sent) {
      if (s.request.method == method) return s.at;
    }
    return milliseconds::max();
  }
  // Gives −1 ms when no request used that method.
  milliseconds LastStart(const char* method) const {
    milliseconds last{-1};
    for (const SimulatedRunner::Sent& s : runner_.sent) {
      if (s.request.method == method) last = s.at;
    }
    return last;
  }

  MemoryFolder folder_;
  StillClock clock_;
};

// Odd indices go to a.test and even ones to b.test, one Markdown image per line. For example,
// Article(3) holds b.test/0, a.test/1 and b.test/2.
std::string Article(int pictures) {
  std::string text;
  for (int i = 0; i < pictures; ++i) {
    text +=
        "![](http://" + std::string(i % 2 ? "a" : "b") + ".test/" + std::to_string(i) + ".png)\n";
  }
  return text;
}

TEST_F(RelinkOverEngine, UploadsStartWhileOtherPicturesDownload) {
  TransferLimits limits;
  limits.jobs = 4;
  limits.pace = milliseconds(250);
  Told told;
  const RelinkReport report = Run(Article(8), limits, told);
  EXPECT_EQ(report.relinked, 8);
  // At least one upload started before the last download did, so the downloads and uploads
  // overlapped.
  EXPECT_LT(FirstStart("POST"), LastStart("GET"));
  EXPECT_LE(runner_.maxInFlight, 4);
  // Every link points at the copy of its own picture.
  for (const LinkOutcome& link : report.links) {
    ASSERT_EQ(link.state, LinkOutcome::State::kRelinked) << link.oldAddress;
    // Strips the public domain prefix to get the name the copy was written under in the folder.
    const std::string name = link.newAddress.substr(std::string("http://cdn.test/").size());
    // The stored bytes are the picture served for this very link's fetch address, not another
    // link's.
    EXPECT_EQ(folder_.files[name], Png() + link.fetchAddress) << link.oldAddress;
    EXPECT_EQ(link.attempts, 1);
  }
  // No link to the old a.test host is left in the rewritten text.
  EXPECT_EQ(report.text.find("a.test"), std::string::npos) << report.text;
}

TEST_F(RelinkOverEngine, ADownloadedPictureLeavesBeforeTheNextDownloadsStart) {
  TransferLimits limits;
  limits.jobs = 2;
  limits.pace = milliseconds(0);
  std::string text;
  // Six distinct hosts, so per-host limits and pace never come into play and only the two jobs
  // limit the run.
  for (int host = 0; host < 6; ++host) text += "http://h" + std::to_string(host) + ".test/p.png ";
  Told told;
  EXPECT_EQ(Run(text, limits, told).relinked, 6);
  std::vector<milliseconds> gets;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    if (s.request.method == "GET") gets.push_back(s.at);
  }
  ASSERT_EQ(gets.size(), 6u);
  // Two downloads, then their uploads take the two slots ahead of the
  // third download, however many downloads wait: pictures do not pile up.
  EXPECT_LT(FirstStart("POST"), gets[2]);
  EXPECT_EQ(runner_.maxInFlight, 2);
}

TEST_F(RelinkOverEngine, OneJobDownloadsEverythingFirstThenUploadsInOrder) {
  TransferLimits limits;
  limits.jobs = 1;
  Told told;
  const RelinkReport report = Run(Article(3), limits, told);
  EXPECT_EQ(report.relinked, 3);
  // With one job, the last download starts before the first upload.
  EXPECT_LT(LastStart("GET"), FirstStart("POST"));
  // Download indices count from 1 in text order. The uploads are then told in the same order, by
  // the old address.
  EXPECT_EQ(told.lines, (std::vector<std::string>{"downloaded 1", "downloaded 2", "downloaded 3",
                                                  "downloads done", "uploaded http://b.test/0.png",
                                                  "uploaded http://a.test/1.png",
                                                  "uploaded http://b.test/2.png"}));
}

TEST_F(RelinkOverEngine, AQuitEndsTheRunAtItsNextStepAndDropsItsClaims) {
  class QuitAfterFirst final : public RunEvents {
   public:
    void Downloaded(int, int, const LinkOutcome&) override { quit = true; }
    bool QuitRequested() override { return quit; }
    bool quit = false;
  };
  // The runner keeps the fixture's default answer, so every request gets a 200 with a picture.
  client_.SetPublicDomain("cdn.test");
  TransferLimits limits;
  limits.jobs = 2;
  TransferEngine engine = Engine(limits);
  RunParts parts{client_, folder_, clock_, engine};
  QuitAfterFirst events;
  const RelinkReport report = RelinkRun(parts, "cdn.test").Run(Article(6), events);
  EXPECT_EQ(report.end, RelinkReport::End::kQuit);
  // The quit leaves no link relinked, although one picture had already been downloaded.
  EXPECT_EQ(report.relinked, 0);
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    EXPECT_EQ(s.request.method, "GET") << "nothing uploaded after the quit";
  }
  // Only the first picture was written; no claim of a download that never
  // finished is left behind.
  EXPECT_EQ(folder_.files.size(), 1u);
  EXPECT_EQ(runner_.InFlight(), 0u);
}

TEST_F(RelinkOverEngine, AKeptLinkTellsHowOftenItWasTried) {
  TransferLimits limits;
  // Two retries, so the always-busy picture is tried three times before its link is kept.
  limits.retries = 2;
  Told told;
  const RelinkReport report =
      Run("![](http://a.test/busy.png) ![](http://a.test/1.png) ![](http://a.test/busy.png)",
          limits, told);
  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.links[0].state, LinkOutcome::State::kKept);
  EXPECT_EQ(report.links[0].attempts, 3);
  // The third link repeats the first link's address and is not fetched again; it reports the same
  // three attempts.
  EXPECT_EQ(report.links[2].attempts, 3) << "a repeated link shares its first one's outcome";
  EXPECT_EQ(report.links[1].attempts, 1);
  // The final message names the address, the failure and the attempt count.
  EXPECT_NE(FinalMessage(report).find("http://a.test/busy.png (download failed: HTTP 503, after "
                                      "3 attempts)"),
            std::string::npos)
      << FinalMessage(report);
  EXPECT_NE(OutcomeJson(report.links[0]).find("\"attempts\":3"), std::string::npos);
}

TEST_F(RelinkOverEngine, TheJournalSkipsKnownPicturesAndRecordsEachStoredOne) {
  fakes::MemoryJournal journal;
  // Known by address: not downloaded. Known by content: downloaded, not
  // uploaded.
  journal.Record({"http://a.test/known.png", "http://cdn.test/old1.png", "", 1, "", ""});
  // The hash is taken over exactly the bytes the runner will serve for b.test/same.png, so that
  // download matches this entry by content even though the address differs.
  journal.Record({"http://x.test/elsewhere.png", "http://cdn.test/old2.png",
                  ContentHash(Png() + "http://b.test/same.png"), 1, "", ""});
  client_.SetPublicDomain("cdn.test");
  runner_.answer = [](const SimulatedRunner::Sent& s) {
    return s.request.method == "GET" ? Status(200, Png() + s.request.url) : ServiceAnswer(s);
  };
  TransferEngine engine = Engine({});
  // With the journal and a content-based key pattern, a new picture is stored under a key made
  // from its bytes.
  RunParts parts{client_, folder_, clock_, engine, &journal, KeyPattern::Content()};
  Told told;
  const RelinkReport report =
      RelinkRun(parts, "cdn.test")
          .Run("http://a.test/known.png http://b.test/same.png http://c.test/new.png", told);
  ASSERT_EQ(report.relinked, 3);
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test/old1.png");
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test/old2.png");
  EXPECT_EQ(report.links[1].reused, LinkOutcome::Reuse::kContent);
  const std::string fresh = Png() + "http://c.test/new.png";
  EXPECT_EQ(report.links[2].newAddress, "http://cdn.test/" + ContentKey(fresh));
  int gets = 0;
  int makeFiles = 0;
  for (const SimulatedRunner::Sent& s : runner_.sent) {
    gets += s.request.method == "GET";
    makeFiles += IsStep(s, "/mkfile/");
  }
  // known.png is skipped before any download, so two GETs are sent. Only new.png is uploaded, so
  // one make-file is sent.
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(makeFiles, 1);
  // Four recorded entries: the two seeded above and two more from this run. The last one is the
  // new picture.
  ASSERT_EQ(journal.recorded.size(), 4u);
  EXPECT_EQ(journal.recorded.back().source, "http://c.test/new.png");
  EXPECT_EQ(journal.recorded.back().key, ContentKey(fresh));
  EXPECT_EQ(journal.recorded.back().publicAddress, report.links[2].newAddress);
}

}  // namespace
}  // namespace pelorin
