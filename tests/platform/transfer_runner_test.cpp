// Transfer runners against a local server: the platform's runner has every
// started exchange on the wire at once; both runners hand every exchange
// out exactly once, end a stalled one alone, and end them all when the wait
// hook says quit.
#include "platform/transfer_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/raw_http_server.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;
using test::Reply;

HttpRequest Get(const RawHttpServer& server, const std::string& path) {
  HttpRequest request;
  request.url = server.Url(path);
  return request;
}

// Waits until `count` exchanges are handed out (or 30 s have passed).
std::map<TransferId, HttpResponse> Collect(TransferRunner& runner, size_t count) {
  std::map<TransferId, HttpResponse> out;
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (out.size() < count && std::chrono::steady_clock::now() < giveUp) {
    for (FinishedTransfer& f : runner.Wait(std::chrono::steady_clock::now() + 1s)) {
      EXPECT_TRUE(out.emplace(f.id, std::move(f.response)).second) << "handed out twice: " << f.id;
    }
  }
  return out;
}

TEST(TransferRunner, EveryStartedExchangeIsOnTheWireAtOnce) {
  // Each request is answered only once all four have arrived: one at a time,
  // the first would wait alone until the server gives up on it.
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  RawHttpServer server([&](const RawRequest& request) {
    std::unique_lock<std::mutex> lock(mutex);
    ++count;
    arrived.notify_all();
    const bool together = arrived.wait_for(lock, 10s, [&] { return count >= 4; });
    return Reply(200, (together ? "together " : "alone ") + request.target);
  });
  std::unique_ptr<TransferRunner> runner = MakeTransferRunner({});
  for (TransferId id = 1; id <= 4; ++id) runner->Start(id, Get(server, "/" + std::to_string(id)));
  EXPECT_EQ(runner->InFlight(), 4u);
  const std::map<TransferId, HttpResponse> done = Collect(*runner, 4);
  ASSERT_EQ(done.size(), 4u);
  for (const auto& [id, response] : done) {
    EXPECT_EQ(response.status, 200) << response.errorText;
    EXPECT_EQ(response.body, "together /" + std::to_string(id));
  }
  EXPECT_EQ(runner->InFlight(), 0u);
}

struct Kind {
  const char* name;
  std::function<std::unique_ptr<TransferRunner>()> make;
};

class EitherRunner : public ::testing::TestWithParam<Kind> {};

TEST_P(EitherRunner, AStalledExchangeEndsAloneAndARefusedOneIsHandedOut) {
  RawHttpServer server([](const RawRequest& request) {
    if (request.target == "/stall") {
      RawReply reply;
      reply.hang = true;
      return reply;
    }
    return Reply(200, "ok");
  });
  std::unique_ptr<TransferRunner> runner = GetParam().make();
  HttpRequest stall = Get(server, "/stall");
  stall.timeouts = HttpTimeouts{0ms, 5000ms, 5000ms, 300ms};
  runner->Start(1, stall);
  runner->Start(2, Get(server, "/fine"));
  HttpRequest refused;
  refused.url = "ftp://127.0.0.1/x";
  runner->Start(3, refused);
  std::map<TransferId, HttpResponse> done = Collect(*runner, 3);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1].error, TransportError::kTimeout);
  EXPECT_EQ(done[2].status, 200);
  EXPECT_EQ(done[2].body, "ok");
  EXPECT_EQ(done[3].error, TransportError::kBadRequest);
}

TEST_P(EitherRunner, AQuitFromTheHookEndsEveryExchange) {
  RawHttpServer server([](const RawRequest&) {
    RawReply reply;
    reply.hang = true;
    return reply;
  });
  std::unique_ptr<TransferRunner> runner = GetParam().make();
  int calls = 0;
  runner->SetWaitHook([&] { return ++calls < 5; });
  for (TransferId id = 1; id <= 3; ++id) runner->Start(id, Get(server, "/hang"));
  const std::vector<FinishedTransfer> done = runner->Wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_EQ(done.size(), 3u);
  for (const FinishedTransfer& f : done) EXPECT_EQ(f.response.error, TransportError::kAborted);
  EXPECT_EQ(runner->InFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runners, EitherRunner,
    ::testing::Values(Kind{"platform", [] { return MakeTransferRunner({}); }},
                      Kind{"serial", [] { return std::make_unique<SerialTransferRunner>(); }}),
    [](const ::testing::TestParamInfo<Kind>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pelorin::platform
