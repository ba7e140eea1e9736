// The local picture site and its misbehaving routes.
#include <chrono>

#include "emulator_client.h"

namespace pelorin::test {
namespace {

// Each call builds a fresh client on the picture site's base address. When follow is false the
// client returns a redirect reply as it is, so its status and Location can be checked. When it is
// true the client follows the chain to the end. Reads give up after 10 seconds.
httplib::Client Pictures(bool follow) {
  std::string base = Servers::Get().PictureBase();
  httplib::Client c(base);
  c.set_follow_location(follow);
  c.set_read_timeout(10);
  return c;
}

// Table-driven. The status is always checked. The content type, Location and body are checked only
// when the case gives a non-empty value, so "sample" and "big" leave their bytes unchecked.
TEST(PictureSite, Routes) {
  EmulatorProcess& s = Servers::Get();
  // Starts with the eight-byte PNG signature, then plain text. The file's bytes can then be
  // compared exactly with what the site serves.
  const std::string png = "\x89PNG\r\n\x1a\nfake picture";
  ASSERT_TRUE(AddPicture(s, "cat.png", png));
  struct Case {
    const char* name;
    std::string path;
    bool follow;
    httplib::Headers headers;
    int status;
    // Matched from the start of the header value, so "text/html" also accepts a value such as
    // "text/html; charset=utf-8".
    std::string contentType;  // prefix
    std::string location;     // expected Location, when not empty
    std::string body;         // expected body, when not empty
  } cases[] = {
      {"file", "/cat.png", false, {}, 200, "image/png", "", png},
      {"sample", "/sample.png", false, {}, 200, "image/png", "", ""},
      {"missing_file", "/nope.png", false, {}, 404, "text/html", "", ""},
      {"not_found", "/_/404", false, {}, 404, "text/html", "", ""},
      {"redirect_hop", "/_/redirect/2/cat.png", false, {}, 302, "", s.PictureBase() + "/_/redirect/1/cat.png", ""},
      {"redirect_chain_followed", "/_/redirect/3/cat.png", true, {}, 200, "image/png", "", png},
      {"redirect_other_scheme", "/_/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Fcat.png", false, {}, 302, "",
       "ftp://127.0.0.1/cat.png", ""},
      {"html_page", "/_/html", false, {}, 200, "text/html", "", ""},
      {"no_referer", "/_/noreferer/cat.png", false, {}, 200, "image/png", "", png},
      {"with_referer", "/_/noreferer/cat.png", false, {{"Referer", "http://elsewhere/"}}, 403, "text/html", "", ""},
      {"big", "/_/big/100000", false, {}, 200, "image/png", "", ""},
      {"big_not_a_number", "/_/big/12x", false, {}, 400, "text/html", "", ""},
      {"big_beyond_1_tib", "/_/big/99999999999999999999", false, {}, 400, "text/html", "", ""},
      {"escape_attempt", "/../servers.h", false, {}, 404, "", "", ""},
  };
  // Each case gets its own client, so one case's follow setting never carries into the next.
  for (const auto& c : cases) {
    auto client = Pictures(c.follow);
    Reply r = ToReply(client.Get(c.path.c_str(), c.headers));
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.contentType.empty()) {
      auto it = r.headers.find("Content-Type");
      ASSERT_NE(it, r.headers.end()) << c.name;
      // rfind with start 0 returns 0 only when the header value begins with the expected prefix,
      // which makes this a starts-with test.
      EXPECT_EQ(it->second.rfind(c.contentType, 0), 0u) << c.name << ": " << it->second;
    }
    if (!c.location.empty()) {
      // Location is compared as a whole absolute address. In the hop case, redirect/2 must point
      // at redirect/1 under the same base.
      EXPECT_EQ(r.headers.find("Location")->second, c.location) << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

TEST(PictureSite, BigBodyHasTheAskedSizeWithOrWithoutLength) {
  auto client = Pictures(false);
  auto sized = client.Get("/_/big/300000");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body.size(), 300000u);
  EXPECT_EQ(sized->get_header_value("Content-Length"), "300000");
  std::string reply = RawExchange(Servers::Get().PictureBase().substr(7),
                                  "GET /_/big/70000?nolength=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t head = reply.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(reply.substr(0, head).find("Content-Length"), std::string::npos);
  // Everything after the header's blank line is body. For example, with head at index h the body
  // runs from h+4 to the end, and it must be exactly 70000 bytes.
  EXPECT_EQ(reply.size() - head - 4, 70000u);
}

TEST(PictureSite, StallSendsHeadersThenNothing) {
  auto client = Pictures(false);
  // The read timeout is 0 seconds plus 300000 microseconds, which is 0.3 s. The 5000 ms stall
  // therefore outlasts the client, and the call must fail well under 4000 ms.
  client.set_read_timeout(0, 300000);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/_/stall?ms=5000");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(res) << "the body never comes";
  EXPECT_LT(ms, 4000);
}

}  // namespace
}  // namespace pelorin::test
