// Hosts that answer the storage requests as the service never would: replies
// that run on, replies that trickle, redirects, and words meant for the
// terminal rather than the user. Every request through the client (listing,
// deletion, block and form upload) is bounded the same way.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/raw_http_server.h"
#include "storage/block/storage_client.h"
#include "storage_fixture.h"
#include "util/text.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::TransportError;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;

struct Operation {
  const char* name;
  std::function<Result(StorageClient&)> run;
};

// Every kind of request the client sends, each through the public surface.
std::vector<Operation> Operations(const std::string& file) {
  return {
      {"list",
       [](StorageClient& client) {
         ListPage page;
         return client.List(ListRequest{}, page);
       }},
      {"delete", [](StorageClient& client) { return client.Remove("key"); }},
      {"block upload", [](StorageClient& client) { return client.Put("key", "bytes"); }},
      {"form upload",
       [file](StorageClient& client) {
         return client.PutFile(file, "key", Transfer::kOneRequest);
       }},
  };
}

StorageClient ClientOn(const RawHttpServer& server, const StorageLimits& limits = {}) {
  StorageClient client;
  const std::string host = server.HostPort();
  client.SetHosts(StorageHosts{host, host, host});
  client.SetAccount("AK", "SK", "bucket");
  client.SetLimits(limits);
  return client;
}

// Regression: a list host streaming without end took 2.4 GB and never
// finished; one sending a byte every 5 s held the program as long as it
// liked. Small limits keep the cases short.
TEST(HostileHostTest, RepliesThatRunOnOrTrickleEndInTime) {
  StorageLimits limits;
  limits.maxReplyBytes = 256 * 1024;
  limits.stallTimeout = 700ms;
  limits.manageDeadline = 1000ms;
  limits.uploadDeadline = 1000ms;
  const std::string piece(64 * 1024, '[');
  struct Host {
    const char* name;
    RawReply reply;
    TransportError error;
  };
  const Host hosts[] = {
      {"body without end",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
        .repeat = piece,
        .repeatTimes = 400},
       TransportError::kTooLarge},
      {"chunks without end",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        .repeat = "10000\r\n" + piece + "\r\n",
        .repeatTimes = 400},
       TransportError::kTooLarge},
      {"a length over the cap",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1500000000\r\n\r\n",
        .repeat = piece,
        .repeatTimes = 400},
       TransportError::kTooLarge},
      {"body trickles",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
        .repeat = "{",
        .repeatTimes = 30,
        .every = 150ms},
       TransportError::kTimeout},
      {"head trickles",
       {.bytes = "HTTP/1.1 200 OK\r\n",
        .repeat = "X-Slow: 1\r\n",
        .repeatTimes = 30,
        .every = 150ms},
       TransportError::kTimeout},
  };
  test::ScratchFile file("form bytes");
  for (const Host& host : hosts) {
    RawHttpServer server([&](const RawRequest&) { return host.reply; });
    for (const Operation& operation : Operations(file.path())) {
      SCOPED_TRACE(std::string(host.name) + ", " + operation.name);
      StorageClient client = ClientOn(server, limits);
      const Clock::time_point start = Clock::now();
      const Result result = operation.run(client);
      const auto elapsed = Clock::now() - start;
      EXPECT_EQ(result.code, ResultCode::kTransport) << Describe(result);
      EXPECT_EQ(result.transportError, host.error) << Describe(result);
      EXPECT_LT(elapsed, 4s);
    }
  }
}

// Regression: a 307 from the list host to a server with an empty listing
// passed the account check; a 307 on upload stored the file elsewhere and
// printed an address of an object never stored; a 302 on a POST stalled.
TEST(HostileHostTest, RedirectsAreRefusedAndNamed) {
  RawHttpServer elsewhere([](const RawRequest&) {
    return test::Reply(200,
                       "{\"ctx\":\"c\",\"items\":[],\"marker\":\"\",\"hash\":\"h\",\"key\":\"k\"}");
  });
  const std::string location = elsewhere.Url("/elsewhere");
  test::ScratchFile file("form bytes");
  for (const int status : {301, 302, 303, 307, 308}) {
    RawHttpServer server(
        [&](const RawRequest&) { return test::Reply(status, "", {"Location: " + location}); });
    for (const Operation& operation : Operations(file.path())) {
      SCOPED_TRACE(std::to_string(status) + ", " + operation.name);
      StorageClient client = ClientOn(server);
      const Clock::time_point start = Clock::now();
      const Result result = operation.run(client);
      EXPECT_LT(Clock::now() - start, 5s);
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(result.status, status);
      EXPECT_NE(result.message.find("redirected to " + location), std::string::npos)
          << result.message;
    }
    // The text protocol steps hand back the same words.
    StorageClient client = ClientOn(server);
    int replyStatus = 0;
    EXPECT_NE(client.ListKeys("", 1, "", "", &replyStatus).find(location), std::string::npos);
    EXPECT_EQ(replyStatus, status);
  }
  EXPECT_TRUE(elsewhere.Requests().empty()) << elsewhere.Requests().front().requestLine;
}

// Regression: ESC ] 0 ; ... BEL in a reply retitled the terminal, ESC [ 2 J
// cleared it, and a long error body was printed whole. The result's message
// holds the reply's words made safe; the reply itself is kept as it came.
TEST(HostileHostTest, ReplyWordsInMessagesAreSafeToPrint) {
  const std::string longBody = "\x1b[2J" + std::string(1 << 20, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;  // empty: only safe and short
  };
  const Case cases[] = {
      {"service error with a title sequence", 401,
       "{\"error\":\"\\u001b]0;owned\\u0007bad token\"}", "bad token"},
      {"error text with C1 and line breaks", 599, "{\"error\":\"busy\\u009b2J\\r\\nnow\"}",
       "busy2J now"},
      {"long error body that is not JSON", 599, longBody, ""},
      {"success that is no listing", 200, longBody, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawRequest&) { return test::Reply(c.status, c.body); });
    StorageClient client = ClientOn(server);
    ListPage page;
    const Result result = client.List(ListRequest{}, page);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message.find_first_of("\x1b\x07\r\n"), std::string::npos) << result.message;
    EXPECT_LE(result.message.size(), kShowableBytes + 20) << result.message.size();
    if (!c.message.empty()) {
      EXPECT_EQ(result.message, c.message);
    }
  }
}

}  // namespace
}  // namespace pelorin
