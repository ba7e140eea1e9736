// Certificates on secure connections are checked unless the caller asks
// explicitly to ignore errors: a server with a self-signed certificate is
// refused by default.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/web_request.h"
#include "support/self_signed.h"

namespace pelorin {
namespace {

using test::MakeSelfSigned;
using test::SelfSigned;

TEST(WebRequest, VerifiesCertificatesUnlessToldToIgnoreErrors) {
  SelfSigned made = MakeSelfSigned();
  ASSERT_TRUE(made.key && made.certificate);
  httplib::SSLServer server(made.certificate.get(), made.key.get());
  ASSERT_TRUE(server.is_valid());
  server.Get("/secure", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secure", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";

  WebRequestRecord checked;
  checked.url = url;
  EXPECT_EQ(WebRequest(checked), "");
  EXPECT_EQ(checked.status, 0);
  EXPECT_NE(checked.errorText.find("certificate"), std::string::npos) << checked.errorText;

  WebRequestRecord ignoring;
  ignoring.url = url;
  ignoring.ignoreCertificateErrors = true;
  EXPECT_EQ(WebRequest(ignoring), "secure");
  EXPECT_EQ(ignoring.status, 200);

  server.stop();
  thread.join();
}

}  // namespace
}  // namespace pelorin
