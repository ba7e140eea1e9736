// HTTP transport: one synchronous HTTP exchange over libcurl (over WinHTTP on
// Windows: win32/http_transport.cpp).
//
// An HttpTransport performs one request at a time and keeps its connections
// (and its DNS cache) between requests, so a caller that keeps the object
// reuses connections to the same host. It may be shared (std::shared_ptr) by
// everybody who sends requests from the same thread; it is not thread-safe
// and must not be used from two threads at once.
//
// While a transfer waits for the network, Perform calls the wait hook (when
// one is set) at least every kWaitHookInterval; a hook that returns false
// aborts the transfer (TransportError::kAborted). A hook that dispatches
// window events may re-enter: a Perform call made while another Perform of
// the same object runs fails at once with TransportError::kBusy.
//
// Failures are never thrown: Perform always returns an HttpResponse whose
// `error` tells the transport failure apart from the HTTP status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::platform {

// Called while a transfer waits; return false to abort the transfer.
using WaitHook = std::function<bool()>;

// How often, at most, a waiting transfer goes without calling its wait hook.
inline constexpr std::chrono::milliseconds kWaitHookInterval{25};

// The four per-phase timeouts of an exchange. Zero means "no limit" for that
// phase. `resolve` and `connect` together bound the time to an open
// connection; `send` bounds a stall while the request is being sent and
// `receive` a stall while waiting for or reading the response (both count
// from the last byte that moved, so a slow but steady transfer goes on).
struct HttpTimeouts {
  std::chrono::milliseconds resolve{0};
  std::chrono::milliseconds connect{60000};
  std::chrono::milliseconds send{30000};
  std::chrono::milliseconds receive{30000};

  // All four phases with the same limit.
  static HttpTimeouts All(std::chrono::milliseconds each) {
    return HttpTimeouts{each, each, each, each};
  }
};

// Whom credentials are offered to.
enum class CredentialTarget { kServer = 0, kProxy = 1 };

// A proxy server requests go through.
struct ProxyServer {
  // "scheme://host:port" without credentials; the scheme says how the proxy
  // is spoken to: http, https (TLS to the proxy), socks5 (host names
  // resolved here) or socks5h (resolved by the proxy). Empty: no proxy.
  std::string address;
  // Credentials: Basic towards an http or https proxy, user name and
  // password towards a SOCKS5 one. Used only when user is not empty; the
  // password never appears in any error text.
  std::string user;
  std::string password;

  bool empty() const { return address.empty(); }
  // The address as messages show it: with "user:***@" when there is a user.
  std::string Shown() const;
};

// Which proxy a transport's requests take; a request that names a proxy of
// its own (HttpRequest::proxy) takes that one instead. The default goes
// straight to every server.
struct ProxyChoice {
  // The proxy of http:// and of https:// addresses; an empty one: straight.
  ProxyServer http;
  ProxyServer https;
  // Hosts reached straight whatever the proxies, as the no_proxy variable
  // lists them: names separated by commas, each matching itself and its
  // subdomains, IP addresses, "*" for every host. The WinHTTP transport
  // does not read it.
  std::string bypass;
  // With no proxy named: the system's proxy settings. WinHTTP's automatic
  // proxy (its default one where that is missing); the curl transport has
  // none of its own (its caller reads the environment's variables).
  bool system = false;

  // The proxy of url's scheme (the http one for anything but https://).
  const ProxyServer& For(std::string_view url) const;
};

// One request header, sent as "name: value". A header with an empty name, or
// with a CR or LF in its name or value, is not sent (it would break the
// request); an empty value is sent as an empty header.
using HeaderLine = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";  // the verb, sent as given ("GET", "POST", ...)
  std::string url;             // absolute http:// or https:// URL
  // Headers in the order they are sent. The transport adds only "Host",
  // "Content-Length" for a body and, towards a proxy, the proxy credentials
  // (first) and "Proxy-Connection"; it adds no Accept, Content-Type, Expect
  // or User-Agent of its own.
  std::vector<HeaderLine> headers;
  // Request body, not owned: the bytes must stay alive until Perform returns.
  // Sent without copying. Empty: no body (a POST then sends Content-Length: 0).
  std::string_view body;

  // The phase timeouts; the defaults above when not given.
  std::optional<HttpTimeouts> timeouts;
  // Limit on the whole exchange, redirects included; zero: none.
  std::chrono::milliseconds totalTimeout{0};

  // Proxy as "host:port" (an HTTP proxy). Empty: as the transport's proxy
  // choice says (SetProxy; by default straight to the server).
  std::string proxy;
  // Credentials, offered to the server (on its challenge) or to the proxy
  // (as Basic, sent with every request, to the proxy only and never to the
  // origin server). Used only when `user` is not empty. The password never
  // appears in any error text.
  std::string user;
  std::string password;
  CredentialTarget credentialTarget = CredentialTarget::kProxy;

  bool followRedirects = true;
  int maxRedirects = 10;  // when following
  // Certificate and host-name checks on https. Switch them off only when the
  // user asked for it explicitly.
  bool verifyCertificates = true;
  // Response bodies larger than this end the transfer with kTooLarge; zero:
  // no limit.
  std::uint64_t maxResponseBytes = 0;
};

enum class TransportError {
  kNone = 0,
  kBadRequest,        // empty or malformed URL, a scheme other than http/https
  kResolve,           // host (or proxy) name did not resolve
  kConnect,           // connection refused or unreachable
  kTimeout,           // a phase or the total timeout expired
  kTooLarge,          // response body over maxResponseBytes
  kTooManyRedirects,  // more than maxRedirects
  kRedirectRefused,   // redirect to a scheme other than http/https
  kCertificate,       // certificate or TLS handshake check failed
  kProxy,             // the proxy failed or refused the request
  kAborted,           // the wait hook asked to stop
  kBusy,              // the object was already performing a request
  // The response breaks the framing rules a careful client holds to, so its
  // body cannot be trusted to be whole: Content-Length headers that disagree
  // or are no number, Content-Length together with Transfer-Encoding, or a
  // response head libcurl cannot read. The response is dropped.
  kMalformed,
  kOther,  // any other transfer failure (connection reset, ...)
};

// Short English name of an error ("timeout", "too large", ...).
const char* TransportErrorName(TransportError error);

struct HttpResponse {
  // The status of the final response; 0 when no complete response arrived.
  int status = 0;
  // The final response's header lines (no status line), each "Name: value"
  // exactly as the server sent it (every Set-Cookie line kept), separated by
  // "\r\n". Headers of redirect and interim (1xx) responses are not included.
  std::string headers;
  // The response body, bytes.
  std::string body;
  // The URL of the final response (after redirects).
  std::string finalUrl;
  TransportError error = TransportError::kNone;
  // Empty on success; otherwise a one-line English description for logs and
  // the user. Never holds a password.
  std::string errorText;

  bool ok() const { return error == TransportError::kNone; }
  // Value of the first header named `name` (ASCII case ignored), trimmed of
  // blanks; empty when there is none.
  std::string Header(std::string_view name) const;
};

// On failure (error != kNone) the response holds status 0 and empty headers
// and body, whatever part of a response had arrived: a failed exchange is no
// response.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  HttpTransport(HttpTransport&&) noexcept;
  HttpTransport& operator=(HttpTransport&&) noexcept;

  // Performs one exchange; blocks until it ends (calling the wait hook).
  HttpResponse Perform(const HttpRequest& request);

  // Sets or clears (empty function) the hook called while transfers wait.
  void SetWaitHook(WaitHook hook);

  // The proxies of later requests (the default: none).
  void SetProxy(ProxyChoice choice);
  const WaitHook& waitHook() const;

  // False only when libcurl could not give a handle (out of memory); Perform
  // then fails with kOther.
  bool valid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
