/*
 * Tests of Download. PictureSite is a local httplib server with routes that answer normally,
 * redirect, misbehave on purpose or stall. RawHttpServer sends hand-written heads, for framing
 * that httplib would not produce. The checks cover the status and body for any status, refusal of
 * non-HTTP schemes before and after redirects, the body size cap, the headers that are sent,
 * timeouts and aborts through the wait hook, connection failure, and untrustworthy Content-Length
 * framing. Each test builds its own site, so no state is shared between tests.
 */
#include "platform/downloader.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "http/raw_http_server.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 108 bytes in all: the eight-byte PNG signature followed by 100 bytes of 0x01.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x01');

// A picture site on 127.0.0.1 with routes that misbehave on purpose.
class PictureSite {
 public:
  PictureSite() {
    // Only this route records the request headers, so LastHeaders shows the last fetch of
    // /pic.png.
    server_.Get("/pic.png", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.set_content(kPng, "image/png");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<h1>not here</h1>", "text/html; charset=utf-8");
    });
    // A relative redirect to /pic.png; the download should follow it and report /pic.png as the
    // final address.
    server_.Get("/hop", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/pic.png", 302);
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("ftp://127.0.0.1/pic.png", 302);
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("file:///etc/passwd", 301);
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/loop", 302);
    });
    server_.Get(
        R"(/sized/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
          // Answers with exactly N bytes and a Content-Length header, so the size is announced
          // before any body arrives.
          response.set_content(std::string(std::stoul(request.matches[1]), 'p'), "image/png");
        });
    server_.Get(R"(/chunked/(\d+))",
                [](const httplib::Request& request, httplib::Response& response) {
                  // Sends N bytes in chunks of at most 64 KiB with no length announced. 1048577,
                  // for example, is 16 full chunks and then 1 byte.
                  const size_t total = std::stoul(request.matches[1]);
                  response.set_chunked_content_provider(
                      "image/png", [total](size_t offset, httplib::DataSink& sink) {
                        if (offset >= total) {
                          sink.done();
                          return true;
                        }
                        const std::string piece(std::min<size_t>(64 * 1024, total - offset), 'c');
                        return sink.write(piece.data(), piece.size());
                      });
                });
    // Headers and a first piece of body, then nothing until the site stops.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("image/png",
                                            [this](size_t offset, httplib::DataSink& sink) {
                                              // The first call sends four bytes. Later calls block
                                              // until stopping_ is set and then return false to
                                              // end the response, so the client sees headers and a
                                              // partial body followed by silence.
                                              if (offset == 0) return sink.write("\x89PNG", 4);
                                              while (!stopping_) std::this_thread::sleep_for(5ms);
                                              return false;
                                            });
    });
    // Binding first picks a free loopback port. The listener then runs on its own thread, and the
    // loop below waits until it is serving, so the first request is not refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PictureSite() {
    // stopping_ is set before stop() so that a /stall provider leaves its loop; otherwise join
    // could wait for ever.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Headers LastHeaders() {
    // The copy is taken under the lock because request headers are written from the server's
    // handler threads.
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  void Record(const httplib::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = request.headers;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  httplib::Headers last_;
};

TEST(Download, BodyWhateverTheStatus) {
  PictureSite site;
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* contentType;
    bool ok;
  };
  // A 404 still returns its body and content type with no transport error; ok() is false, but
  // responded() is true.
  const Case cases[] = {
      {"/pic.png", 200, kPng, "image/png", true},
      {"/missing", 404, "<h1>not here</h1>", "text/html; charset=utf-8", false},
      {"/hop", 200, kPng, "image/png", true},
  };
  for (const Case& c : cases) {
    const DownloadResult result = Download(site.Url(c.path));
    EXPECT_EQ(result.error, TransportError::kNone) << c.path << ": " << result.errorText;
    EXPECT_EQ(result.status, c.status) << c.path;
    EXPECT_TRUE(result.body == c.body) << c.path;
    EXPECT_EQ(result.contentType, c.contentType) << c.path;
    EXPECT_EQ(result.ok(), c.ok) << c.path;
    EXPECT_TRUE(result.responded()) << c.path;
  }
  EXPECT_EQ(Download(site.Url("/hop")).finalUrl, site.Url("/pic.png"));
}

TEST(Download, RefusesOtherSchemesAlsoAfterRedirects) {
  PictureSite site;
  struct Case {
    std::string address;
    TransportError error;
  };
  // A redirect to another scheme gives kRedirectRefused, while the same address given directly
  // gives kBadRequest. /loop redirects to itself until the redirect limit is hit. Every failure
  // leaves status 0, an empty body and a non-empty reason.
  const Case cases[] = {
      {site.Url("/to-ftp"), TransportError::kRedirectRefused},
      {site.Url("/to-file"), TransportError::kRedirectRefused},
      {site.Url("/loop"), TransportError::kTooManyRedirects},
      {"ftp://127.0.0.1/pic.png", TransportError::kBadRequest},
      {"file:///etc/passwd", TransportError::kBadRequest},
      {"http", TransportError::kBadRequest},
      {"", TransportError::kBadRequest},
  };
  for (const Case& c : cases) {
    const DownloadResult result = Download(c.address);
    EXPECT_EQ(result.error, c.error) << c.address << ": " << result.errorText;
    EXPECT_EQ(result.status, 0) << c.address;
    EXPECT_EQ(result.body, "") << c.address;
    EXPECT_FALSE(result.errorText.empty()) << c.address;
  }
}

TEST(Download, BodyOverTheCapIsCutOffAndFails) {
  PictureSite site;
  DownloadOptions options;
  // The cap is 1048576 bytes. A body of exactly that size passes, and one byte more fails, whether
  // the length is announced or found only while reading chunks. 8388608 is eight times the cap.
  options.maxBytes = 1024 * 1024;
  struct Case {
    const char* path;
    TransportError error;
  };
  const Case cases[] = {
      {"/sized/1048576", TransportError::kNone},  // exactly the cap
      {"/sized/1048577", TransportError::kTooLarge},   {"/chunked/1048576", TransportError::kNone},
      {"/chunked/1048577", TransportError::kTooLarge},  // no length announced
      {"/chunked/8388608", TransportError::kTooLarge},
  };
  for (const Case& c : cases) {
    const DownloadResult result = Download(site.Url(c.path), options);
    EXPECT_EQ(result.error, c.error) << c.path << ": " << result.errorText;
    if (c.error == TransportError::kNone) {
      EXPECT_EQ(result.body.size(), options.maxBytes) << c.path;
      EXPECT_TRUE(result.ok()) << c.path;
    } else {
      // A body that goes over the cap is dropped entirely rather than returned cut short.
      EXPECT_EQ(result.body, "") << c.path;
      EXPECT_FALSE(result.ok()) << c.path;
    }
  }
}

TEST(Download, SendsABrowserUserAgentAndNoReferer) {
  PictureSite site;
  ASSERT_TRUE(Download(site.Url("/pic.png")).ok());
  httplib::Headers seen = site.LastHeaders();
  // Without options.referer, no Referer header is sent at all.
  EXPECT_EQ(seen.count("Referer"), 0u);
  ASSERT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.find("User-Agent")->second, kBrowserUserAgent);

  DownloadOptions options;
  options.referer = "http://127.0.0.1/article";
  ASSERT_TRUE(Download(site.Url("/pic.png"), options).ok());
  seen = site.LastHeaders();
  ASSERT_EQ(seen.count("Referer"), 1u);
  EXPECT_EQ(seen.find("Referer")->second, options.referer);
}

TEST(Download, StallAfterHeadersEndsInTime) {
  PictureSite site;
  struct Case {
    const char* label;
    std::chrono::milliseconds total;
    std::chrono::milliseconds stall;
    bool hookStops;
    TransportError error;
    std::chrono::milliseconds expected;
  };
  // In the second case the stall timeout, 400 ms, fires long before the 10 s total. In the third
  // case neither timeout fires, and only the hook returning false ends the transfer, with
  // kAborted.
  const Case cases[] = {
      {"total timeout", 800ms, 0ms, false, TransportError::kTimeout, 800ms},
      {"stall timeout", 10s, 400ms, false, TransportError::kTimeout, 400ms},
      {"window closed", 10s, 0ms, true, TransportError::kAborted, 300ms},
  };
  for (const Case& c : cases) {
    DownloadOptions options;
    options.totalTimeout = c.total;
    options.stallTimeout = c.stall;
    const Clock::time_point start = Clock::now();
    // The hook returns true for the first 300 ms after start, then false.
    if (c.hookStops) options.waitHook = [&] { return Clock::now() - start < 300ms; };
    const DownloadResult result = Download(site.Url("/stall"), options);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(result.error, c.error) << c.label << ": " << result.errorText;
    EXPECT_EQ(result.status, 0) << c.label;
    EXPECT_EQ(result.body, "") << c.label;
    // The bounds allow 50 ms early and 1.5 s late, so a loaded machine still passes while a wait
    // that ignores the timeouts fails.
    EXPECT_GE(elapsed, c.expected - 50ms) << c.label;
    EXPECT_LT(elapsed, c.expected + 1500ms) << c.label;
  }
}

TEST(Download, NoResponseGivesStatusZero) {
  // A port that was free a moment ago and has no listener.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is zero, so bind picks a free port. Closing the probe then leaves that port
  // with no listener, and the connect is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(probe);
  const DownloadResult result = Download("http://127.0.0.1:" + std::to_string(port) + "/pic.png");
  EXPECT_EQ(result.error, TransportError::kConnect) << result.errorText;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.body, "");
  EXPECT_FALSE(result.responded());
}

// Regression: a reply with two Content-Length headers (1536 and 10) was
// taken at its last word, and a 10-byte "picture" replaced a working link.
// A reply whose framing a careful client refuses is no reply; the reason
// says which rule it broke.
TEST(Download, RefusesRepliesWhoseLengthCannotBeTrusted) {
  const std::string body10 = kPng.substr(0, 10);
  // A single chunk of size hex a, which is 10 bytes, then the terminating zero chunk, so the
  // chunked body decodes to body10.
  const std::string chunked = "a\r\n" + body10 + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // status line and header lines, each ending in CRLF
    std::string body;
    TransportError error;
    const char* reason;  // in errorText; empty: none asked for
  };
  // An empty reason matches any errorText, because find("") returns 0. Repeated or listed lengths
  // are accepted only when every value is the same. A length together with Transfer-Encoding fails
  // in either order. A body shorter than its length is kOther rather than kMalformed.
  const Case cases[] = {
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1536\r\nContent-Length: 10\r\n",
       body10, TransportError::kMalformed, "Content-Length headers disagree (1536 and 10)"},
      {"list of lengths disagrees", "HTTP/1.1 200 OK\r\nContent-Length: 1536, 10\r\n", body10,
       TransportError::kMalformed, "lists different lengths"},
      {"length with trailing text", "HTTP/1.1 200 OK\r\nContent-Length: 10abc\r\n", body10,
       TransportError::kMalformed, "not a length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", body10,
       TransportError::kMalformed, ""},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n", chunked,
       TransportError::kMalformed, "both Content-Length and Transfer-Encoding"},
      {"chunked and length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1536\r\n", chunked,
       TransportError::kMalformed, "both Content-Length and Transfer-Encoding"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1536\r\n", body10,
       TransportError::kOther, ""},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 10\r\n",
       body10, TransportError::kNone, ""},
      {"a list of the same length", "HTTP/1.1 200 OK\r\nContent-Length: 10, 10\r\n", body10,
       TransportError::kNone, ""},
      {"chunked alone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", chunked,
       TransportError::kNone, ""},
  };
  for (const Case& c : cases) {
    // A new server is built for each case, so each case's head is the only thing it ever sends.
    test::RawHttpServer server([&](const test::RawRequest&) {
      test::RawReply reply{c.head + "Content-Type: image/png\r\n\r\n" + c.body};
      reply.close = true;
      return reply;
    });
    const DownloadResult result = Download(server.Url("/pic.png"));
    EXPECT_EQ(result.error, c.error) << c.name << ": " << result.errorText;
    if (c.error == TransportError::kNone) {
      EXPECT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(result.body, body10) << c.name;
    } else {
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(result.body, "") << c.name;
      EXPECT_NE(result.errorText.find(c.reason), std::string::npos)
          << c.name << ": " << result.errorText;
    }
  }
}

}  // namespace
}  // namespace pelorin::platform
