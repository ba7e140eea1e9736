/*
 * Tests of HttpTransport::Perform against RawHttpServer, which records each raw request and sends
 * scripted replies that can be delayed or hang. The checks cover filtering of request headers, how
 * often the wait hook runs and its power to abort, refusal of a call made from inside the hook,
 * timeouts while sending and while receiving, and redirect following that reports only the final
 * response. One transport is reused across calls in a test, and its wait hook stays set until it
 * is replaced.
 */
#include "platform/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/raw_http_server.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;
using test::Reply;

// The server takes the request and never answers, so the client only ever stops through a timeout
// or its wait hook.
RawReply Hang(const RawRequest&) {
  RawReply reply;
  reply.hang = true;
  return reply;
}

TEST(HttpTransport, SendsOnlyTheHeadersAskedForAndRefusesBrokenOnes) {
  RawHttpServer server([](const RawRequest&) { return Reply(200, "ok"); });
  HttpTransport transport;
  HttpRequest request;
  request.method = "POST";
  request.url = server.Url("/h");
  const std::string body(2 * 1024 * 1024, 'b');  // large enough for a default Expect
  request.body = body;
  // A value that contains CRLF, an empty name, and a name with a colon are each dropped whole. An
  // empty value is sent as the bare name followed by a colon.
  request.headers = {{"X-Empty", ""},
                     {"X-Split", "a\r\nInjected: 1"},
                     {"", "nameless"},
                     {"Bad:Name", "1"},
                     {"X-Last", "z"}};
  const HttpResponse response = transport.Perform(request);
  ASSERT_TRUE(response.ok()) << response.errorText;
  const RawRequest seen = server.Last();
  std::vector<std::string> names = seen.HeaderNames();
  // Host comes first, then the asked-for headers in their given order, then Content-Length. No
  // Expect or other default header is added.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Empty", "X-Last", "Content-Length"}));
  EXPECT_EQ(seen.headerLines[1], "X-Empty:");
  EXPECT_EQ(seen.body.size(), body.size());
}

TEST(HttpTransport, WaitHookRunsOftenAndCanAbort) {
  RawHttpServer server([](const RawRequest& request) {
    if (request.target == "/hang") return Hang(request);
    RawReply reply = Reply(200, "late");
    reply.delay = 600ms;
    return reply;
  });
  HttpTransport transport;

  std::vector<Clock::time_point> calls;
  transport.SetWaitHook([&] {
    calls.push_back(Clock::now());
    return true;
  });
  HttpRequest slow;
  slow.url = server.Url("/slow");
  const Clock::time_point start = Clock::now();
  const HttpResponse response = transport.Perform(slow);
  const Clock::time_point end = Clock::now();
  EXPECT_EQ(response.body, "late");
  ASSERT_FALSE(calls.empty());
  Clock::time_point previous = start;
  // Appending end also checks the gap after the last hook call; the first gap is measured from
  // start.
  calls.push_back(end);
  for (const Clock::time_point call : calls) {
    // The hook runs every 20-40 ms; the bound leaves room for a loaded machine
    // and still fails when the hook is not called while the reply is awaited.
    EXPECT_LT(call - previous, 250ms) << "the window would freeze between two calls";
    previous = call;
  }

  // Closing the window: the hook says stop, the transfer ends at once.
  const Clock::time_point closeAt = Clock::now() + 150ms;
  // The hook turns false 150 ms from now. /hang never answers, so only the hook can end this
  // transfer.
  transport.SetWaitHook([&] { return Clock::now() < closeAt; });
  HttpRequest hanging;
  hanging.url = server.Url("/hang");
  const HttpResponse aborted = transport.Perform(hanging);
  EXPECT_EQ(aborted.error, TransportError::kAborted);
  EXPECT_EQ(aborted.status, 0);
  EXPECT_LT(Clock::now() - end, 1s);
}

TEST(HttpTransport, ReentrantCallFromTheWaitHookIsRefused) {
  RawHttpServer server([](const RawRequest&) {
    RawReply reply = Reply(200, "outer");
    reply.delay = 100ms;
    return reply;
  });
  HttpTransport transport;
  TransportError inner = TransportError::kNone;
  transport.SetWaitHook([&] {
    HttpRequest again;
    again.url = "http://127.0.0.1:9/";
    // Port 9 is never contacted, since the nested Perform is refused at once with kBusy while the
    // outer call goes on to finish.
    inner = transport.Perform(again).error;
    return true;
  });
  HttpRequest request;
  request.url = server.Url("/outer");
  EXPECT_EQ(transport.Perform(request).body, "outer");
  EXPECT_EQ(inner, TransportError::kBusy);
}

TEST(HttpTransport, StallsEndAtThePhaseTimeouts) {
  // Receiving: a server that takes the request and never answers.
  RawHttpServer server(Hang);
  HttpTransport transport;
  HttpRequest waiting;
  waiting.url = server.Url("/never");
  waiting.timeouts = HttpTimeouts::All(300ms);
  Clock::time_point start = Clock::now();
  HttpResponse response = transport.Perform(waiting);
  EXPECT_EQ(response.error, TransportError::kTimeout);
  EXPECT_GE(Clock::now() - start, 280ms);
  EXPECT_LT(Clock::now() - start, 1500ms);

  // Sending: a peer that accepts connections (the kernel does) but never
  // reads, so a large body stops moving once the socket buffers are full.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string body(64 * 1024 * 1024, 'x');
  HttpRequest sending;
  sending.method = "POST";
  sending.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/upload";
  sending.body = body;
  sending.timeouts = HttpTimeouts::All(300ms);
  start = Clock::now();
  response = transport.Perform(sending);
  EXPECT_EQ(response.error, TransportError::kTimeout) << response.errorText;
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(listener);
}

TEST(HttpTransport, FinalResponseOnlyAfterRedirects) {
  RawHttpServer server([](const RawRequest& request) {
    if (request.target == "/a") return Reply(301, "first", {"Location: /b", "X-Hop: a"});
    if (request.target == "/b") return Reply(302, "second", {"Location: /c", "X-Hop: b"});
    // The spaces around the Content-Type value must be trimmed by Header, which also matches names
    // regardless of case, as x-hop shows.
    return Reply(200, "last", {"X-Hop: c", "Content-Type:  image/png "});
  });
  HttpTransport transport;
  HttpRequest request;
  request.url = server.Url("/a");
  const HttpResponse response = transport.Perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "last");
  EXPECT_EQ(response.finalUrl, server.Url("/c"));
  EXPECT_EQ(response.Header("x-hop"), "c");
  EXPECT_EQ(response.Header("Content-Type"), "image/png");
  // Headers from the redirect hops, Location among them, do not appear in the final response;
  // X-Hop is c, not a or b.
  EXPECT_EQ(response.headers.find("Location"), std::string::npos) << response.headers;

  // Two redirects with a limit of one fails instead of returning the 302.
  request.maxRedirects = 1;
  EXPECT_EQ(transport.Perform(request).error, TransportError::kTooManyRedirects);
}

}  // namespace
}  // namespace pelorin::platform
