// Whole-resource reader: one GET of an address, the whole body returned
// whatever the status.
//
// Made for fetching hot-linked pictures: a browser-like User-Agent, no
// Referer (many picture hosts refuse a foreign Referer but accept none),
// redirects followed (at most maxRedirects, http and https only, also after a
// redirect), a size cap and connect/total timeouts. The application decides
// what to keep; the result hands it the status, the Content-Type and the
// transport error needed for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http_transport.h"

namespace pelorin::platform {

// The User-Agent a download sends unless told otherwise.
extern const char* const kBrowserUserAgent;

struct DownloadOptions {
  std::string userAgent = kBrowserUserAgent;
  std::string referer;  // empty: no Referer header is sent
  std::uint64_t maxBytes = 50ull * 1024 * 1024;
  int maxRedirects = 10;
  std::chrono::milliseconds connectTimeout{15000};
  // Limit on the whole download, redirects included; zero: none.
  std::chrono::milliseconds totalTimeout{60000};
  // A stall of this length while receiving ends the download; zero: none.
  std::chrono::milliseconds stallTimeout{30000};
  bool verifyCertificates = true;
  // Called at least every kWaitHookInterval while the download waits; false
  // aborts it (error kAborted).
  WaitHook waitHook;
};

struct DownloadResult {
  // Status of the final response; 0 when no response came.
  int status = 0;
  // Content-Type of the final response, as sent (parameters included);
  // empty when there was none.
  std::string contentType;
  // The whole body, whatever the status; empty when no response came or the
  // download failed (error != kNone, e.g. a body over the cap is cut off and
  // dropped).
  std::string body;
  std::string finalUrl;
  TransportError error = TransportError::kNone;
  std::string errorText;  // empty on success

  // A response arrived whole (the status may still be an error status).
  bool responded() const { return error == TransportError::kNone && status != 0; }
  // A 2xx response that arrived whole.
  bool ok() const { return responded() && status >= 200 && status <= 299; }
};

// GETs `address` (http:// or https://; anything else fails with kBadRequest
// without any traffic). Never throws.
DownloadResult Download(const std::string& address, const DownloadOptions& options = {});

// The same through a caller's transport (keeps its connections between
// downloads; the transport's own wait hook is used when options.waitHook is
// empty).
DownloadResult Download(HttpTransport& transport, const std::string& address,
                        const DownloadOptions& options = {});

// The pieces of Download for callers that send the request themselves (a
// TransferRunner): the GET that Download sends for address (nullopt for an
// address that is not http or https; RefusedAddress is then the result), and
// the result of its response. options.waitHook plays no part here.
std::optional<HttpRequest> DownloadRequest(const std::string& address,
                                           const DownloadOptions& options = {});
DownloadResult DownloadResultOf(HttpResponse response);
DownloadResult RefusedAddress();

}  // namespace pelorin::platform
