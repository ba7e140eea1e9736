// Certificates on secure connections are checked unless the caller asks
// explicitly to ignore errors: a server with a self-signed certificate is
// refused by default.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/web_request.h"

namespace pelorin {
namespace {

struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

SelfSigned MakeSelfSigned() {
  SelfSigned made;
  made.key.reset(EVP_RSA_gen(2048));
  made.certificate.reset(X509_new());
  X509* cert = made.certificate.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, made.key.get(), EVP_sha256());
  return made;
}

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
