// A self-signed certificate for 127.0.0.1 and its key, made in memory, for
// the TLS servers of tests (httplib::SSLServer takes both).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace pelorin::test {

struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

inline SelfSigned MakeSelfSigned() {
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

}  // namespace pelorin::test
