// The parts of the transport's interface that every implementation shares.
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/http_transport.h"

namespace pelorin::platform {

std::string ProxyServer::Shown() const {
  if (user.empty()) return address;
  const std::size_t scheme = address.find("://");
  const std::size_t at = scheme == std::string::npos ? 0 : scheme + 3;
  return address.substr(0, at) + user + ":***@" + address.substr(at);
}

const ProxyServer& ProxyChoice::For(std::string_view url) const {
  return StartsWithNoCase(url, "https://") ? https : http;
}

const char* TransportErrorName(TransportError error) {
  switch (error) {
    case TransportError::kNone:
      return "no error";
    case TransportError::kBadRequest:
      return "bad request";
    case TransportError::kResolve:
      return "host not found";
    case TransportError::kConnect:
      return "cannot connect";
    case TransportError::kTimeout:
      return "timeout";
    case TransportError::kTooLarge:
      return "too large";
    case TransportError::kTooManyRedirects:
      return "too many redirects";
    case TransportError::kRedirectRefused:
      return "redirect refused";
    case TransportError::kCertificate:
      return "certificate or TLS failure";
    case TransportError::kProxy:
      return "proxy failure";
    case TransportError::kAborted:
      return "aborted";
    case TransportError::kBusy:
      return "busy";
    case TransportError::kMalformed:
      return "malformed response";
    case TransportError::kOther:
      return "transfer failed";
  }
  return "transfer failed";
}

std::string HttpResponse::Header(std::string_view name) const {
  std::string_view rest = headers;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsNoCase(TrimBytes(line.substr(0, colon), " \t"), name))
      return std::string(TrimBytes(line.substr(colon + 1), " \t"));
  }
  return {};
}

}  // namespace pelorin::platform
