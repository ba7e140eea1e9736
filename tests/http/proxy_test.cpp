// Proxies: the addresses users write (the setting and the environment's
// variables) and requests sent through a proxy on 127.0.0.1, forwarded
// (http://) and tunnelled (https://), by the transport and by the runner of
// a run, with and without the credentials the proxy asks for.
#include <httplib.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "http/proxy_address.h"
#include "platform/http_transport.h"
#include "platform/transfer_runner.h"
#include "support/self_signed.h"
#include "support/test_proxy.h"

namespace pelorin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProxyAddress, ReadAsUsersWriteThem) {
  struct Case {
    const char* text;
    std::string address;  // empty: refused
    std::string user;
    std::string password;
    std::string masked;  // MaskedProxyAddress(text)
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128", "", "", "http://proxy.test:3128"},
      {"proxy.test:8080", "http://proxy.test:8080", "", "", "proxy.test:8080"},
      {"HTTPS://proxy.test/", "https://proxy.test:443", "", "", "HTTPS://proxy.test/"},
      {"socks5://proxy.test", "socks5://proxy.test:1080", "", "", "socks5://proxy.test"},
      {"socks5h://u:p@[::1]:9050", "socks5h://[::1]:9050", "u", "p", "socks5h://u:***@[::1]:9050"},
      {"http://me:p%40ss%3Aw@proxy.test:3128", "http://proxy.test:3128", "me", "p@ss:w",
       "http://me:***@proxy.test:3128"},
      {"http://me:p@ss@proxy.test:3128", "http://proxy.test:3128", "me", "p@ss",
       "http://me:***@proxy.test:3128"},
      {"http://only-user@proxy.test:3128", "http://proxy.test:3128", "only-user", "",
       "http://only-user@proxy.test:3128"},
      {"ftp://me:secret@proxy.test:21", "", "", "", "ftp://me:***@proxy.test:21"},
      {"socks4://proxy.test:1080", "", "", "", "socks4://proxy.test:1080"},
      {"http://proxy.test:0", "", "", "", "http://proxy.test:0"},
      {"http://proxy.test:3128x", "", "", "", "http://proxy.test:3128x"},
      {"http://proxy.test:", "", "", "", "http://proxy.test:"},
      {"http://proxy.test:3128/path", "", "", "", "http://proxy.test:3128/path"},
      {"http://me:secret@", "", "", "", "http://me:***@"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::ProxyServer server;
    std::string why;
    EXPECT_EQ(ParseProxyAddress(c.text, server, why), !c.address.empty()) << why;
    if (!c.address.empty()) {
      EXPECT_EQ(server.address, c.address);
      EXPECT_EQ(server.user, c.user);
      EXPECT_EQ(server.password, c.password);
    } else {
      EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(MaskedProxyAddress(c.text), c.masked);
  }
}

TEST(ProxyAddress, VariablesAsCurlReadsThem) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string http;  // address of the http proxy chosen ("" none)
    std::string https;
    std::string bypass;
    std::string refused;  // part of why, when refused
  };
  const Case cases[] = {
      {"none", {}, "", "", "", ""},
      {"each scheme its own",
       {{"http_proxy", "h.test:1"}, {"https_proxy", "s.test:2"}, {"no_proxy", "a.test"}},
       "http://h.test:1",
       "http://s.test:2",
       "a.test",
       ""},
      {"HTTP_PROXY in capitals is a request header of CGI, not a proxy",
       {{"HTTP_PROXY", "h.test:1"}, {"HTTPS_PROXY", "s.test:2"}, {"NO_PROXY", "*"}},
       "",
       "http://s.test:2",
       "*",
       ""},
      {"all_proxy for the schemes without their own",
       {{"ALL_PROXY", "socks5h://a.test"}, {"https_proxy", "s.test:2"}},
       "socks5h://a.test:1080",
       "http://s.test:2",
       "",
       ""},
      {"small letters first",
       {{"https_proxy", "s.test:2"}, {"HTTPS_PROXY", "S.test:3"}},
       "",
       "http://s.test:2",
       "",
       ""},
      {"empty counts as not set",
       {{"http_proxy", ""}, {"all_proxy", "a.test:4"}},
       "http://a.test:4",
       "http://a.test:4",
       "",
       ""},
      {"a variable that is no proxy",
       {{"https_proxy", "gopher://x:secret@s.test"}},
       "",
       "",
       "",
       "https_proxy: the scheme \"gopher\" is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyVariables read;
    std::string why;
    const bool ok = ReadProxyVariables(
        [&](const std::string& name) -> std::optional<std::string> {
          const auto found = c.vars.find(name);
          if (found == c.vars.end()) return std::nullopt;
          return found->second;
        },
        read, why);
    EXPECT_EQ(ok, c.refused.empty()) << why;
    if (!ok) {
      EXPECT_THAT(why, HasSubstr(c.refused));
      EXPECT_THAT(why, Not(HasSubstr("secret")));
      continue;
    }
    EXPECT_EQ(read.choice.http.address, c.http);
    EXPECT_EQ(read.choice.https.address, c.https);
    EXPECT_EQ(read.choice.bypass, c.bypass);
  }
}

// A plain and a TLS server on 127.0.0.1, both answering GET /hello.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = test::MakeSelfSigned();
    tls_ = std::make_unique<httplib::SSLServer>(made_.certificate.get(), made_.key.get());
    for (httplib::Server* server : {&plain_, static_cast<httplib::Server*>(tls_.get())}) {
      server->Get("/hello", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hello", "text/plain");
      });
    }
    plainPort_ = plain_.bind_to_any_port("127.0.0.1");
    tlsPort_ = tls_->bind_to_any_port("127.0.0.1");
    threads_.emplace_back([this] { plain_.listen_after_bind(); });
    threads_.emplace_back([this] { tls_->listen_after_bind(); });
    while (!plain_.is_running() || !tls_->is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    plain_.stop();
    tls_->stop();
    for (std::thread& t : threads_) t.join();
  }

  platform::HttpRequest Hello(bool secure) const {
    platform::HttpRequest request;
    request.url = secure ? "https://127.0.0.1:" + std::to_string(tlsPort_) + "/hello"
                         : "http://127.0.0.1:" + std::to_string(plainPort_) + "/hello";
    request.verifyCertificates = false;
    request.totalTimeout = std::chrono::seconds(10);
    return request;
  }

  // request sent by the transport, or by the runner of a run.
  static platform::HttpResponse Send(bool byRunner, const platform::ProxyChoice& choice,
                                     const platform::HttpRequest& request) {
    if (!byRunner) {
      platform::HttpTransport transport;
      transport.SetProxy(choice);
      return transport.Perform(request);
    }
    std::unique_ptr<platform::TransferRunner> runner = platform::MakeTransferRunner({}, choice);
    runner->Start(7, request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (true) {
      std::vector<platform::FinishedTransfer> done = runner->Wait(deadline);
      if (!done.empty()) return std::move(done.front().response);
      if (std::chrono::steady_clock::now() >= deadline) return {};
    }
  }

  test::SelfSigned made_;
  httplib::Server plain_;
  std::unique_ptr<httplib::SSLServer> tls_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(ThroughProxy, ForwardedAndTunnelledWithTheCredentialsItAsksFor) {
  test::TestProxy proxy("walker", "pass word");
  struct Case {
    const char* name;
    bool secure;
    std::string password;  // "-": no credentials
    bool answered;         // the server's hello came back
    std::string method;    // of the request the proxy passed on
    std::string failure;   // part of the error text otherwise
  };
  const Case cases[] = {
      {"forwarded", false, "pass word", true, "GET", ""},
      {"tunnelled", true, "pass word", true, "CONNECT", ""},
      {"forwarded, wrong password", false, "guess", false, "",
       "refused the credentials of user \"walker\" (HTTP 407)"},
      {"tunnelled, wrong password", true, "guess", false, "",
       "refused the credentials of user \"walker\" (HTTP 407)"},
      {"no credentials", false, "-", false, "", "asks for credentials (HTTP 407)"},
  };
  for (const bool byRunner : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byRunner ? ", by the runner" : ", by the transport"));
      proxy.Clear();
      platform::ProxyChoice choice;
      choice.http.address = "http://" + proxy.HostPort();
      if (c.password != "-") {
        choice.http.user = "walker";
        choice.http.password = c.password;
      }
      choice.https = choice.http;
      const platform::HttpResponse response = Send(byRunner, choice, Hello(c.secure));
      if (c.answered) {
        EXPECT_EQ(response.status, 200) << response.errorText;
        EXPECT_EQ(response.body, "hello");
        ASSERT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(proxy.Requests()[0].method, c.method);
      } else {
        EXPECT_EQ(response.error, platform::TransportError::kProxy) << response.errorText;
        EXPECT_THAT(response.errorText, HasSubstr(c.failure));
        EXPECT_THAT(
            response.errorText,
            HasSubstr("the proxy http://" + std::string(c.password == "-" ? "" : "walker:***@") +
                      proxy.HostPort() + " "));
        EXPECT_THAT(response.errorText, Not(HasSubstr("guess")));
        EXPECT_TRUE(proxy.Requests().empty());
        EXPECT_GE(proxy.Refused(), 1);
      }
    }
  }
}

TEST_F(ThroughProxy, StraightWhereTheChoiceSaysSo) {
  test::TestProxy proxy;
  platform::ProxyChoice through;
  through.http.address = "http://" + proxy.HostPort();
  platform::ProxyChoice bypassed = through;
  bypassed.bypass = "localhost,127.0.0.1";
  platform::ProxyChoice httpsOnly;
  httpsOnly.https = through.http;
  // A machine's own proxy variables never reach a transport whose caller
  // chose none (the program reads them itself).
  ::setenv("http_proxy", ("http://" + proxy.HostPort()).c_str(), 1);
  ::setenv("no_proxy", "", 1);
  const struct {
    const char* name;
    platform::ProxyChoice choice;
    bool viaProxy;
  } cases[] = {
      {"through", through, true},
      {"bypassed", bypassed, false},
      {"a proxy for https:// only", httpsOnly, false},
      {"no choice, whatever the environment says", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Clear();
    const platform::HttpResponse response = Send(false, c.choice, Hello(false));
    EXPECT_EQ(response.body, "hello") << response.errorText;
    EXPECT_EQ(proxy.Requests().size(), c.viaProxy ? 1u : 0u);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

}  // namespace
}  // namespace pelorin
