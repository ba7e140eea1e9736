// The WinHTTP transport against a loopback server: what goes on the wire,
// what comes back, and every way an exchange ends early.
#include "platform/http_transport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>

#include <chrono>
#include <thread>

#include "platform/downloader.h"
#include "win32/loopback_server.h"

namespace pelorin::platform {
namespace {

using std::chrono::milliseconds;
using test::LoopbackServer;

// Wine is detected by ntdll exporting wine_get_version. This is used only to skip a check whose
// result differs under Wine.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Content-Length is taken from the body size, for example 4 for "late". Connection: close lets the
// server end the exchange after one reply.
std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A header name containing CR LF must be dropped together with its value, and the transport must
// add none of User-Agent, Accept or Cookie. The reply body holds a NUL byte, which checks that
// lengths are kept. Repeated headers stay in order, the status line is stripped, and Header
// matches names without regard to case.
TEST(WinHttpTransport, SendsTheRequestAsAskedAndReadsTheWholeReply) {
  LoopbackServer server([](const std::string&) {
    return Reply("201 Created", "X-One: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n",
                 std::string("body\0bytes", 10));
  });
  HttpTransport transport;
  HttpRequest request;
  request.method = "POST";
  request.url = server.Url("/mkblk/4?x=%2F");
  request.headers = {{"Content-Type", "application/octet-stream"},
                     {"Authorization", "UpToken abc"},
                     {"Bad\r\nName", "dropped"}};
  const std::string body(70000, 'b');
  request.body = body;
  const HttpResponse response = transport.Perform(request);
  ASSERT_TRUE(response.ok()) << response.errorText;
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, std::string("body\0bytes", 10));
  EXPECT_EQ(response.Header("x-one"), "1");
  EXPECT_NE(response.headers.find("Set-Cookie: a=1\r\nSet-Cookie: b=2"), std::string::npos)
      << response.headers;
  EXPECT_EQ(response.headers.find("HTTP/1.1"), std::string::npos) << "no status line";

  const std::string sent = server.Requests().at(0);
  // An rfind starting at position 0 works as a starts-with test.
  EXPECT_EQ(sent.rfind("POST /mkblk/4?x=%2F HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Authorization: UpToken abc\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Length: 70000\r\n"), std::string::npos);
  for (const char* unasked : {"User-Agent", "Accept:", "Cookie", "Bad", "dropped"})
    EXPECT_EQ(sent.find(unasked), std::string::npos) << unasked << " in\n" << sent;
  // Everything after the first blank line is the body, and it must arrive byte for byte.
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
}

TEST(WinHttpTransport, RedirectsAreFollowedOrReturnedAsAsked) {
  LoopbackServer server([](const std::string& request) {
    if (request.rfind("GET /moved", 0) == 0) return Reply("302 Found", "Location: /here\r\n", "");
    return Reply("200 OK", "", "arrived");
  });
  HttpTransport transport;
  HttpRequest request;
  request.url = server.Url("/moved");
  HttpResponse followed = transport.Perform(request);
  ASSERT_TRUE(followed.ok()) << followed.errorText;
  EXPECT_EQ(followed.body, "arrived");
  if (UnderWine()) {
    std::cout << "Not checked: Wine's WinHTTP reports the first address, not the final one, "
                 "after a redirect\n";
  } else {
    EXPECT_EQ(followed.finalUrl, server.Url("/here"));
  }

  // With following turned off, the 302 reply itself is returned as a successful response, with its
  // Location header.
  request.followRedirects = false;
  HttpResponse kept = transport.Perform(request);
  ASSERT_TRUE(kept.ok()) << kept.errorText;
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.Header("Location"), "/here");
}

// Each way an exchange ends without a response, with the error it reports.
TEST(WinHttpTransport, FailuresAreReportedByKind) {
  // Only /slow waits 1500 ms before answering. Every other path gets a 5000-byte body at once.
  LoopbackServer server([](const std::string& request) {
    if (request.rfind("GET /slow", 0) == 0) std::this_thread::sleep_for(milliseconds(1500));
    return Reply("200 OK", "", std::string(5000, 'x'));
  });
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t maxBytes;
    HttpTimeouts timeouts;
    std::chrono::milliseconds total;
    TransportError expected;
  };
  const HttpTimeouts normal;
  // A cap of 4999 on a 5000-byte body fails, while exactly 5000 passes, and a cap of 0 is used in
  // the remaining cases. A 300 ms stall limit or total limit must fail before the slow reply. Port
  // 1 has nothing listening, and a non-web scheme is rejected.
  const Case cases[] = {
      {"over the size cap", server.Url("/big"), 4999, normal, milliseconds(0),
       TransportError::kTooLarge},
      {"exactly the cap", server.Url("/big"), 5000, normal, milliseconds(0), TransportError::kNone},
      {"receive stall", server.Url("/slow"), 0, HttpTimeouts::All(milliseconds(300)),
       milliseconds(0), TransportError::kTimeout},
      {"total limit", server.Url("/slow"), 0, normal, milliseconds(300), TransportError::kTimeout},
      {"nobody listening", "http://127.0.0.1:1/", 0, normal, milliseconds(0),
       TransportError::kConnect},
      {"not a web address", "ftp://127.0.0.1/", 0, normal, milliseconds(0),
       TransportError::kBadRequest},
  };
  HttpTransport transport;
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.maxResponseBytes = c.maxBytes;
    request.timeouts = c.timeouts;
    request.totalTimeout = c.total;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = transport.Perform(request);
    EXPECT_EQ(response.error, c.expected) << c.name << ": " << response.errorText;
    if (c.expected != TransportError::kNone) {
      EXPECT_EQ(response.status, 0) << c.name;
      EXPECT_TRUE(response.body.empty()) << c.name;
      // Every failure must return within 1400 ms, which is before the slow server's 1500 ms reply.
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1400)) << c.name;
    }
  }
}

TEST(WinHttpTransport, WaitHookRunsWhileWaitingAndCanAbort) {
  LoopbackServer server([](const std::string&) {
    std::this_thread::sleep_for(milliseconds(1500));
    return Reply("200 OK", "", "late");
  });
  HttpTransport transport;
  int calls = 0;
  // The hook returns true on calls 1 to 4 and false on call 5, which aborts the exchange while the
  // server is still sleeping.
  transport.SetWaitHook([&] { return ++calls < 5; });
  HttpRequest request;
  request.url = server.Url("/");
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = transport.Perform(request);
  EXPECT_EQ(response.error, TransportError::kAborted) << response.errorText;
  EXPECT_EQ(calls, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));

  // A call from inside the hook finds the transport busy.
  TransportError inner = TransportError::kNone;
  // The hook starts a Perform on the same transport while that transport is waiting. It records
  // the error, then returns false so the outer call aborts.
  transport.SetWaitHook([&] {
    inner = transport.Perform(request).error;
    return false;
  });
  transport.Perform(request);
  EXPECT_EQ(inner, TransportError::kBusy);
}

TEST(WinHttpTransport, DownloaderGetsTheBodyWhateverTheStatus) {
  LoopbackServer server([](const std::string&) {
    return Reply("404 Not Found", "Content-Type: text/plain\r\n", "missing");
  });
  // A 404 still counts as a response, and its body and content type are kept.
  const DownloadResult result = Download(server.Url("/gone.png"));
  EXPECT_TRUE(result.responded()) << result.errorText;
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(result.body, "missing");
  EXPECT_EQ(result.contentType, "text/plain");
}

}  // namespace
}  // namespace pelorin::platform
