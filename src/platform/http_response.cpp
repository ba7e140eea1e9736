// The parts of the transport's interface that every implementation shares.
#include <string>
#include <string_view>

#include "platform/http_transport.h"

namespace pelorin::platform {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && !((x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z'))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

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
        EqualsIgnoreCase(TrimBlanks(line.substr(0, colon)), name))
      return std::string(TrimBlanks(line.substr(colon + 1)));
  }
  return {};
}

}  // namespace pelorin::platform
