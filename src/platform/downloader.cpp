#include "platform/downloader.h"

#include <cctype>

namespace pelorin::platform {

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

namespace {

bool HasWebScheme(const std::string& address) {
  auto startsWith = [&](std::string_view prefix) {
    if (address.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(address[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

}  // namespace

std::optional<HttpRequest> DownloadRequest(const std::string& address,
                                           const DownloadOptions& options) {
  if (!HasWebScheme(address)) return std::nullopt;
  HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.headers.emplace_back("User-Agent", options.userAgent);
  request.headers.emplace_back("Accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  if (!options.referer.empty()) request.headers.emplace_back("Referer", options.referer);
  HttpTimeouts timeouts;
  timeouts.resolve = std::chrono::milliseconds(0);
  timeouts.connect = options.connectTimeout;
  timeouts.send = options.stallTimeout;
  timeouts.receive = options.stallTimeout;
  request.timeouts = timeouts;
  request.totalTimeout = options.totalTimeout;
  request.followRedirects = true;
  request.maxRedirects = options.maxRedirects;
  request.verifyCertificates = options.verifyCertificates;
  request.maxResponseBytes = options.maxBytes;
  return request;
}

DownloadResult DownloadResultOf(HttpResponse response) {
  DownloadResult result;
  result.status = response.status;
  result.contentType = response.Header("Content-Type");
  result.finalUrl = std::move(response.finalUrl);
  result.error = response.error;
  result.errorText = std::move(response.errorText);
  result.body = std::move(response.body);
  return result;
}

DownloadResult RefusedAddress() {
  DownloadResult result;
  result.error = TransportError::kBadRequest;
  result.errorText = std::string(TransportErrorName(result.error)) +
                     ": only http and https addresses can be downloaded";
  return result;
}

DownloadResult Download(HttpTransport& transport, const std::string& address,
                        const DownloadOptions& options) {
  const std::optional<HttpRequest> request = DownloadRequest(address, options);
  if (!request) return RefusedAddress();

  // A hook given for this download takes the transport's place for its
  // duration only.
  HttpResponse response;
  if (options.waitHook) {
    WaitHook previous = transport.waitHook();
    transport.SetWaitHook(options.waitHook);
    response = transport.Perform(*request);
    transport.SetWaitHook(std::move(previous));
  } else {
    response = transport.Perform(*request);
  }
  return DownloadResultOf(std::move(response));
}

DownloadResult Download(const std::string& address, const DownloadOptions& options) {
  HttpTransport transport;
  return Download(transport, address, options);
}

}  // namespace pelorin::platform
