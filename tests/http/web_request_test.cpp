#include "http/web_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http/raw_http_server.h"

namespace pelorin {
namespace {

using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;
using test::Reply;

const char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
const char kFormType[] = "Content-Type: application/x-www-form-urlencoded";

// The header lines a request carried apart from the ones the transport adds
// itself (Host, Content-Length, and Proxy-Connection towards a proxy).
std::vector<std::string> CallerLines(const RawRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.headerLines) {
    const std::string name = line.substr(0, line.find(':'));
    if (strcasecmp(name.c_str(), "Host") == 0 || strcasecmp(name.c_str(), "Content-Length") == 0 ||
        strcasecmp(name.c_str(), "Proxy-Connection") == 0)
      continue;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Lines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= block.size() && !block.empty()) {
    const size_t end = block.find("\r\n", start);
    lines.push_back(block.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string block;
  for (const std::string& line : lines) block += (block.empty() ? "" : "\r\n") + line;
  return block;
}

RawReply Ok(const RawRequest&) {
  return Reply(200, "ok");
}

TEST(WebRequest, DefaultHeaderLinesAndTheirProbes) {
  RawHttpServer server(Ok);
  const std::string url = server.Url("/d");
  const std::string referer = "Referer: " + url;
  struct Case {
    const char* label;
    int method;
    std::string block;
    std::optional<bool> defaults;
    std::optional<bool> normalize;
    std::vector<std::string> expected;  // the block as sent, line by line
  };
  const Case cases[] = {
      {"empty GET block",
       0,
       "",
       {},
       {},
       {"Accept: */*", referer, "Accept-Language: zh-cn", kUserAgent}},
      {"empty POST block",
       1,
       "",
       {},
       {},
       {"Accept: */*", referer, "Accept-Language: zh-cn", kUserAgent, kFormType}},
      {"content type probe ignores case",
       1,
       "content-type: text/plain",
       {},
       {},
       {"Content-Type: text/plain", "Accept: */*", referer, "Accept-Language: zh-cn", kUserAgent}},
      {"probe found inside another name",
       0,
       "X-Accept: 1",
       {},
       {},
       {"X-Accept: 1", referer, "Accept-Language: zh-cn", kUserAgent}},
      {"caller's own lines win",
       0,
       "referer: mine\r\nuser-agent: me",
       {},
       {},
       {"Referer: mine", "User-Agent: me", "Accept: */*", "Accept-Language: zh-cn"}},
      {"PUT gets no content type",
       3,
       "",
       {},
       {},
       {"Accept: */*", referer, "Accept-Language: zh-cn", kUserAgent}},
      {"defaults and normalising off", 0, "x-a: 1\r\nnocolon", false, false, {"x-a: 1"}},
      {"empty block, nothing added", 0, "", false, false, {}},
      {"normalising alone", 0, "x-a: 1\r\nnocolon", false, {}, {"X-A: 1"}},
  };
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = url;
    request.method = c.method;
    request.headers = c.block;
    request.addDefaultHeaders = c.defaults;
    request.normalizeHeaders = c.normalize;
    const std::string body = WebRequest(request);
    EXPECT_EQ(body, "ok") << c.label;
    EXPECT_EQ(CallerLines(server.Last()), c.expected) << c.label;
    if (c.normalize.value_or(true))
      EXPECT_EQ(request.headers, Join(c.expected)) << c.label << ": block written back";
    else
      EXPECT_EQ(request.headers, c.block) << c.label << ": block written back";
  }
  // The block comes back as sent, beginning with "\r\n" when not normalised.
  WebRequestRecord raw;
  raw.url = url;
  raw.normalizeHeaders = false;
  WebRequest(raw);
  EXPECT_EQ(raw.headers,
            "\r\nAccept: */*\r\n" + referer + "\r\nAccept-Language: zh-cn\r\n" + kUserAgent);
}

TEST(WebRequest, MethodTableWithOutOfRangeIndices) {
  RawHttpServer server(Ok);
  struct Case {
    int index;
    const char* verb;
  };
  const Case cases[] = {{-1, "GET"},    {0, "GET"},     {1, "POST"},   {2, "HEAD"},
                        {3, "PUT"},     {4, "OPTIONS"}, {5, "DELETE"}, {6, "TRACE"},
                        {7, "CONNECT"}, {8, "GET"},     {1000, "GET"}};
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = server.Url("/m");
    request.method = c.index;
    request.cookies.reset();
    const std::string body = WebRequest(request);
    const RawRequest seen = server.Last();
    EXPECT_EQ(seen.method, c.verb) << c.index;
    EXPECT_EQ(MethodVerb(c.index), std::string(c.verb)) << c.index;
    EXPECT_EQ(request.status, 200) << c.index;
    EXPECT_EQ(body, std::string(c.verb) == "HEAD" ? "" : "ok") << c.index;
    EXPECT_EQ(seen.Header("Content-Type"),
              std::string(c.verb) == "POST" ? "application/x-www-form-urlencoded" : "")
        << c.index;
  }
}

TEST(WebRequest, ConnectionKeepAliveLineIsDroppedOnlyWhenExact) {
  RawHttpServer server(Ok);
  struct Case {
    const char* label;
    const char* block;
    std::optional<bool> normalize;
    const char* sent;  // the Connection line the server saw; "" for none
  };
  const Case cases[] = {
      {"exact line dropped", "Connection: keep-alive\r\nX-A: 1", {}, ""},
      {"close handed over", "Connection: close\r\nX-A: 1", {}, "Connection: close"},
      {"lower-case name normalised, then dropped", "connection: keep-alive\r\nX-A: 1", {}, ""},
      {"lower-case name kept without normalising", "connection: keep-alive\r\nX-A: 1", false,
       "connection: keep-alive"},
      {"value compared with case",
       "Connection: Keep-Alive\r\nX-A: 1",
       {},
       "Connection: Keep-Alive"},
      {"a one-line block is handed over", "Connection: keep-alive", {}, "Connection: keep-alive"},
  };
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = server.Url("/k");
    request.headers = c.block;
    request.addDefaultHeaders = false;
    request.normalizeHeaders = c.normalize;
    WebRequest(request);
    std::string connection;
    for (const std::string& line : server.Last().headerLines)
      if (strncasecmp(line.c_str(), "Connection:", 11) == 0) connection = line;
    EXPECT_EQ(connection, c.sent) << c.label;
    EXPECT_EQ(server.Last().Header("X-A"),
              std::string(c.block).find("X-A") != std::string::npos ? "1" : "")
        << c.label;
  }
}

TEST(WebRequest, SendsCookieTextAndCollectsAndMergesReplyCookies) {
  RawHttpServer server([](const RawRequest& request) {
    if (request.target == "/plain") return Reply(200, "plain");
    if (request.target == "/delete")
      return Reply(200, "", {"Set-Cookie: a=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT"});
    return Reply(200, "set",
                 {"Set-Cookie: a=1; path=/", "Set-Cookie: b=2", "set-cookie: c=3", "X-Other: 1"});
  });
  struct Case {
    const char* label;
    const char* path;
    std::optional<std::string> cookies;
    std::optional<bool> merge;
    const char* cookieLine;  // Cookie line sent; nullptr for none
    std::optional<std::string> cookiesAfter;
    const char* replyCookies;
  };
  const Case cases[] = {
      {"unset: nothing sent, nothing merged",
       "/set",
       std::nullopt,
       {},
       nullptr,
       std::nullopt,
       "a=1; b=2"},
      {"merged into the caller's text",
       "/set",
       "b=9; d=4",
       {},
       "Cookie: b=9; d=4",
       "a=1; b=2; d=4",
       "a=1; b=2; d=4"},
      {"merging off", "/set", "b=9; d=4", false, "Cookie: b=9; d=4", "b=9; d=4", "a=1; b=2"},
      {"empty text still sends the header", "/plain", "", {}, "Cookie:", "", ""},
      {"prefix removed, blank kept", "/plain", "Cookie: a=1", false, "Cookie:  a=1", " a=1", ""},
      {"prefix removed in any case, then merged",
       "/plain",
       "cookie: a=1",
       {},
       "Cookie:  a=1",
       "a=1",
       "a=1"},
      {"deleted by the reply", "/delete", "a=1; z=2", {}, "Cookie: a=1; z=2", "z=2", "z=2"},
  };
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = server.Url(c.path);
    request.cookies = c.cookies;
    request.mergeCookies = c.merge;
    WebRequest(request);
    std::vector<std::string> cookieLines;
    for (const std::string& line : server.Last().headerLines)
      if (strncasecmp(line.c_str(), "Cookie:", 7) == 0) cookieLines.push_back(line);
    if (c.cookieLine == nullptr)
      EXPECT_TRUE(cookieLines.empty()) << c.label;
    else
      EXPECT_EQ(cookieLines, std::vector<std::string>{c.cookieLine}) << c.label;
    EXPECT_EQ(request.cookies, c.cookiesAfter) << c.label;
    EXPECT_EQ(request.replyCookies, c.replyCookies) << c.label;
  }

  // Every Set-Cookie line is handed back as sent, the other-case one too.
  WebRequestRecord request;
  request.url = server.Url("/set");
  WebRequest(request);
  const std::vector<std::string> lines = Lines(request.replyHeaders);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Set-Cookie: a=1; path=/"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "set-cookie: c=3"), lines.end());
}

TEST(WebRequest, RedirectsFollowedOrNotAndErrorStatusesAreResponses) {
  RawHttpServer server([](const RawRequest& request) {
    if (request.target == "/start") return Reply(302, "moved", {"Location: /final"});
    if (request.target == "/final") return Reply(200, "final body", {"X-Final: 1"});
    return Reply(404, "nope", {"X-Missing: 1"});
  });
  WebRequestRecord followed;
  followed.url = server.Url("/start");
  EXPECT_EQ(WebRequest(followed), "final body");
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.replyHeaders.find("X-Final: 1"), std::string::npos);
  EXPECT_EQ(followed.replyHeaders.find("Location"), std::string::npos) << followed.replyHeaders;

  WebRequestRecord stopped;
  stopped.url = server.Url("/start");
  stopped.noRedirect = true;
  EXPECT_EQ(WebRequest(stopped), "moved");
  EXPECT_EQ(stopped.status, 302);
  EXPECT_NE(stopped.replyHeaders.find("Location: /final"), std::string::npos);

  WebRequestRecord missing;
  missing.url = server.Url("/missing");
  EXPECT_EQ(WebRequest(missing), "nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.errorText, "");
}

// Every storage request leaves timeoutSeconds unset and relies on the 15 s.
TEST(WebRequest, TimeoutSecondsMapToPhaseTimeouts) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(TimeoutsFor(-1).has_value()) << "-1 keeps the transport's own timeouts";
  const struct {
    int seconds;
    milliseconds each;
  } cases[] = {{WebRequestRecord().timeoutSeconds, milliseconds(15000)},
               {0, milliseconds(15000)},
               {-2, milliseconds(15000)},
               {1, milliseconds(1000)},
               {90, milliseconds(90000)}};
  for (const auto& c : cases) {
    const std::optional<platform::HttpTimeouts> timeouts = TimeoutsFor(c.seconds);
    ASSERT_TRUE(timeouts.has_value()) << c.seconds;
    EXPECT_EQ(timeouts->resolve, c.each) << c.seconds;
    EXPECT_EQ(timeouts->connect, c.each) << c.seconds;
    EXPECT_EQ(timeouts->send, c.each) << c.seconds;
    EXPECT_EQ(timeouts->receive, c.each) << c.seconds;
  }
}

TEST(WebRequest, RouteThatNeverAnswersEndsAtTheTimeout) {
  RawHttpServer server([](const RawRequest&) {
    RawReply reply;
    reply.hang = true;
    return reply;
  });
  WebRequestRecord request;
  request.url = server.Url("/hang");
  request.timeoutSeconds = 1;
  request.cookies = "a=1";
  const auto start = std::chrono::steady_clock::now();
  const std::string body = WebRequest(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  EXPECT_EQ(body, "");
  EXPECT_EQ(request.status, 0);
  EXPECT_EQ(request.replyHeaders, "");
  EXPECT_NE(request.errorText.find("timeout"), std::string::npos) << request.errorText;
  // Merging still runs: the caller's cookies merged with nothing.
  EXPECT_EQ(request.cookies, "a=1");
  EXPECT_EQ(request.replyCookies, "a=1");
}

TEST(WebRequest, FailedExchangesGiveAnEmptyResult) {
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    RawHttpServer gone(Ok);
    closedPort = gone.port();
  }
  const std::string urls[] = {"", "not a url", "ftp://127.0.0.1/x",
                              "http://127.0.0.1:" + std::to_string(closedPort) + "/"};
  for (const std::string& url : urls) {
    WebRequestRecord request;
    request.url = url;
    EXPECT_EQ(WebRequest(request), "") << url;
    EXPECT_EQ(request.status, 0) << url;
    EXPECT_FALSE(request.errorText.empty()) << url;
  }
}

TEST(WebRequest, BodyBytesWinOverBodyTextAndArriveIntact) {
  RawHttpServer server(Ok);
  std::string block(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);

  WebRequestRecord request;
  request.url = server.Url("/upload");
  request.method = 1;
  request.headers = "Content-Type: application/octet-stream";
  request.bodyText = "text body";
  request.bodyBytes = block;
  EXPECT_EQ(WebRequest(request), "ok");
  EXPECT_TRUE(server.Last().body == block)
      << "body of " << server.Last().body.size() << " bytes differs";
  EXPECT_TRUE(request.bodyBytes == block) << "the caller's body must be left as it was";

  WebRequestRecord text;
  text.url = server.Url("/upload");
  text.method = 1;
  text.bodyText = "text body";
  WebRequest(text);
  EXPECT_EQ(server.Last().body, "text body");
}

TEST(WebRequest, SharedRequestObjectKeepsItsConnection) {
  RawHttpServer server(Ok);
  auto transport = std::make_shared<platform::HttpTransport>();
  for (int i = 0; i < 2; ++i) {
    WebRequestRecord request;
    request.url = server.Url("/shared");
    request.requestObject = transport;
    WebRequest(request);
  }
  for (int i = 0; i < 2; ++i) {
    WebRequestRecord request;
    request.url = server.Url("/fresh");
    WebRequest(request);
  }
  const std::vector<RawRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, seen[1].connection) << "a kept transport reuses its connection";
  EXPECT_NE(seen[2].connection, seen[3].connection) << "without one, each call has its own";
}

// A proxy that answers every request itself, so nothing leaves 127.0.0.1.
RawReply ProxyAnswer(const RawRequest& request) {
  if (request.method == "CONNECT")
    return Reply(407, "echo: " + request.Header("Proxy-Authorization"),
                 {"Proxy-Authenticate: Basic realm=\"test\""});
  return Reply(200, "via proxy");
}

TEST(WebRequest, ProxyGetsAbsoluteFormAndCredentialsFirst) {
  RawHttpServer proxy(ProxyAnswer);
  const std::string target = "http://127.0.0.1:9/through?q=1";
  struct Case {
    const char* label;
    std::string user;
    std::string password;
    std::optional<int> credentialTarget;
    const char* authorization;  // expected Proxy-Authorization value; "" none
  };
  const Case cases[] = {
      {"user and password", "user", "secret", {}, "Basic dXNlcjpzZWNyZXQ="},
      {"empty password keeps the colon", "u", "", {}, "Basic dTo="},
      {"explicit proxy target", "user", "secret", 1, "Basic dXNlcjpzZWNyZXQ="},
      {"no user", "", "secret", {}, ""},
      {"server target: offered on challenge only", "user", "secret", 0, ""},
  };
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = target;
    request.proxy = proxy.HostPort();
    request.proxyUser = c.user;
    request.proxyPassword = c.password;
    request.credentialTarget = c.credentialTarget;
    request.cookies = "c=1";
    request.headers = "X-First: 1\r\nX-Second: 2";
    EXPECT_EQ(WebRequest(request), "via proxy") << c.label;
    const RawRequest seen = proxy.Last();
    EXPECT_EQ(seen.requestLine, "GET " + target + " HTTP/1.1") << c.label;
    EXPECT_EQ(seen.Header("Proxy-Authorization"), c.authorization) << c.label;
    std::vector<std::string> names;
    for (const std::string& line : CallerLines(seen))
      names.push_back(line.substr(0, line.find(':')));
    std::vector<std::string> expected = {"Cookie",  "X-First",         "X-Second",  "Accept",
                                         "Referer", "Accept-Language", "User-Agent"};
    if (*c.authorization != '\0') expected.insert(expected.begin(), "Proxy-Authorization");
    for (std::string& name : names)
      if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0) name = "Proxy-Authorization";
    EXPECT_EQ(names, expected) << c.label;
  }
}

TEST(WebRequest, ServerTargetCredentialsAnswerTheServersChallenge) {
  // The proxy stands in for the server here: it asks for credentials once.
  RawHttpServer proxy([](const RawRequest& request) {
    if (request.Header("Authorization").empty())
      return Reply(401, "who?", {"WWW-Authenticate: Basic realm=\"test\""});
    return Reply(200, "authorised");
  });
  WebRequestRecord request;
  request.url = "http://127.0.0.1:9/private";
  request.proxy = proxy.HostPort();
  request.proxyUser = "user";
  request.proxyPassword = "secret";
  request.credentialTarget = 0;
  EXPECT_EQ(WebRequest(request), "authorised");
  EXPECT_EQ(request.status, 200);
  const std::vector<RawRequest> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Authorization"), "") << "offered only when asked";
  EXPECT_EQ(seen[1].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_FALSE(seen[1].HasHeader("Proxy-Authorization"));
}

TEST(WebRequest, ProxyPasswordNeverInErrorText) {
  RawHttpServer proxy(ProxyAnswer);
  int closedPort;
  {
    RawHttpServer gone(Ok);
    closedPort = gone.port();
  }
  struct Case {
    const char* label;
    std::string url;
    std::string proxy;
  };
  const Case cases[] = {
      // The tunnel is refused with 407 and a body that echoes the credentials.
      {"tunnel refused", "https://127.0.0.1:9/x", proxy.HostPort()},
      {"proxy not listening", "http://127.0.0.1:9/x", "127.0.0.1:" + std::to_string(closedPort)},
  };
  for (const Case& c : cases) {
    WebRequestRecord request;
    request.url = c.url;
    request.proxy = c.proxy;
    request.proxyUser = "user";
    request.proxyPassword = "s3cret-pw";
    request.timeoutSeconds = 5;
    EXPECT_EQ(WebRequest(request), "") << c.label;
    EXPECT_EQ(request.status, 0) << c.label;
    EXPECT_FALSE(request.errorText.empty()) << c.label;
    EXPECT_EQ(request.errorText.find("s3cret"), std::string::npos)
        << c.label << ": " << request.errorText;
    EXPECT_EQ(request.errorText.find("dXNlcjpzM2NyZXQtcHc="), std::string::npos) << c.label;
  }
  // The tunnel request itself carried the credentials to the proxy.
  EXPECT_EQ(proxy.Last().method, "CONNECT");
  EXPECT_EQ(proxy.Last().Header("Proxy-Authorization"), "Basic dXNlcjpzM2NyZXQtcHc=");
}

}  // namespace
}  // namespace pelorin
