#include "http/web_request.h"

#include <string_view>
#include <utility>
#include <vector>

#include "http/header_helpers.h"
#include "util/text.h"

namespace pelorin {

namespace {

constexpr const char* kMethods[] = {"GET",     "POST",   "HEAD",  "PUT",
                                    "OPTIONS", "DELETE", "TRACE", "CONNECT"};
constexpr int kMethodCount = 8;

int MethodIndexInRange(int index) {
  return index < 0 || index >= kMethodCount ? 0 : index;
}

// Appends `line` (which begins with "\r\n") unless `probe` occurs anywhere in
// the block, ignoring case.
void AddDefault(std::string& block, std::string_view probe, std::string_view line) {
  if (FindText(block, probe, 1, true) == -1) block += line;
}

// The first name=value of each "Set-Cookie" line, in response order, joined
// by "; ".
std::string CollectReplyCookies(const std::string& replyHeaders) {
  std::string cookies;
  for (const std::string& line : SplitText(replyHeaders, "\r\n")) {
    if (TextBefore(line, ": ") != "Set-Cookie") continue;
    std::string value = FindText(line, ";") != -1
                            ? TextBetween(line, "Set-Cookie:", ";")
                            : ReplaceText(line, "Set-Cookie:", "", 1, kNoLimit, false);
    cookies += TrimText(value);
    cookies += "; ";
  }
  if (cookies.size() >= 2 && cookies.compare(cookies.size() - 2, 2, "; ") == 0)
    cookies.resize(cookies.size() - 2);
  return cookies;
}

}  // namespace

const char* MethodVerb(int methodIndex) {
  return kMethods[MethodIndexInRange(methodIndex)];
}

std::optional<platform::HttpTimeouts> TimeoutsFor(int timeoutSeconds) {
  if (timeoutSeconds == -1) return std::nullopt;
  const long long ms = timeoutSeconds < 1 ? 15000 : timeoutSeconds * 1000LL;
  return platform::HttpTimeouts::All(std::chrono::milliseconds(ms));
}

platform::HttpRequest PrepareWebRequest(WebRequestRecord& request) {
  const bool addDefaultHeaders = request.addDefaultHeaders.value_or(true);
  const bool normalizeHeaders = request.normalizeHeaders.value_or(true);

  const int method = MethodIndexInRange(request.method);

  platform::HttpRequest exchange;
  exchange.method = kMethods[method];
  exchange.url = request.url;

  exchange.timeouts = TimeoutsFor(request.timeoutSeconds);
  exchange.proxy = request.proxy;
  exchange.followRedirects = !request.noRedirect;
  exchange.verifyCertificates = !request.ignoreCertificateErrors;

  if (addDefaultHeaders) {
    AddDefault(request.headers, "Accept:", "\r\nAccept: */*");
    AddDefault(request.headers, "Referer:", "\r\nReferer: " + request.url);
    AddDefault(request.headers, "Accept-Language:", "\r\nAccept-Language: zh-cn");
    AddDefault(request.headers,
               "User-Agent:", "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
    if (method == 1)
      AddDefault(request.headers,
                 "Content-Type:", "\r\nContent-Type: application/x-www-form-urlencoded");
  }
  if (normalizeHeaders) request.headers = NormalizeHeaderBlock(request.headers);

  // Proxy credentials. For the proxy the transport sends them as
  // "Proxy-Authorization: Basic ..." ahead of every other header, and only
  // to the proxy (never through a tunnel to the server); for the server they
  // answer its challenge. Any other target is refused, as it always was.
  if (!request.proxy.empty() && !request.proxyUser.empty()) {
    const int target = request.credentialTarget.value_or(1);
    if (target == 0 || target == 1) {
      exchange.user = request.proxyUser;
      exchange.password = request.proxyPassword;
      exchange.credentialTarget =
          target == 1 ? platform::CredentialTarget::kProxy : platform::CredentialTarget::kServer;
    }
  }

  if (request.cookies) {
    std::string& cookies = *request.cookies;
    if (!cookies.empty() && FindText(cookies, "Cookie:", 1, true) != -1)
      cookies = ReplaceText(cookies, "Cookie:", "", 1, kNoLimit, false);
    exchange.headers.emplace_back("Cookie", cookies);
  }

  if (FindText(request.headers, "\r\n") == -1) {
    // One line (possibly empty, which the transport refuses to send).
    exchange.headers.emplace_back(HeaderName(request.headers), HeaderValue(request.headers));
  } else {
    for (const std::string& line : SplitText(request.headers, "\r\n")) {
      if (line.empty()) continue;
      std::string name = HeaderName(line);
      std::string value = HeaderValue(line);
      if (name == "Connection" && value == "keep-alive") continue;
      exchange.headers.emplace_back(std::move(name), std::move(value));
    }
  }

  exchange.body = request.bodyBytes.empty() ? std::string_view(request.bodyText)
                                            : std::string_view(request.bodyBytes);

  return exchange;
}

std::string FinishWebRequest(WebRequestRecord& request, platform::HttpResponse response) {
  const bool mergeCookies = request.mergeCookies.value_or(true);
  request.replyHeaders = std::move(response.headers);
  request.status = response.status;
  request.errorText = std::move(response.errorText);
  request.transportError = response.error;

  request.replyCookies = CollectReplyCookies(request.replyHeaders);
  if (mergeCookies && request.cookies)
    request.replyCookies = MergeCookies(*request.cookies, request.replyCookies);

  return std::move(response.body);
}

std::string WebRequest(WebRequestRecord& request) {
  // Our own reference to the caller's transport, or a transport for this call.
  std::shared_ptr<platform::HttpTransport> transport = request.requestObject;
  if (!transport) transport = std::make_shared<platform::HttpTransport>();
  if (!transport->valid()) return {};
  const platform::HttpRequest exchange = PrepareWebRequest(request);
  return FinishWebRequest(request, transport->Perform(exchange));
}

}  // namespace pelorin
