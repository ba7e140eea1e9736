#include "platform/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/transfer_runner.h"

#include "base/base64.h"
#include "base/strings.h"

namespace pelorin::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Blanks around a header's name and value.
constexpr std::string_view kBlanks = " \t";

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Owner of a curl header list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks collect during one exchange.
struct Transfer {
  std::string headers;  // lines of the response being received
  std::string body;
  std::uint64_t maxBytes = 0;
  bool tooLarge = false;
  Clock::time_point lastActivity;
  // The framing of the response being received: its Content-Length, whether
  // it named a Transfer-Encoding, whether it is an interim (1xx) response.
  std::optional<std::uint64_t> contentLength;
  bool transferEncoding = false;
  bool interim = false;
  // Why the response's framing is refused; empty while it is sound.
  std::string framingFault;
};

// The length a Content-Length value states: digits, or a list of the same
// digits separated by commas (a header repeated by a proxy); nullopt for
// anything else, a list that disagrees included.
std::optional<std::uint64_t> StatedLength(std::string_view value) {
  std::optional<std::uint64_t> stated;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimBytes(value.substr(0, comma), kBlanks);
    if (item.empty() || item.size() > 18 ||
        item.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::uint64_t length = 0;
    for (const char digit : item) length = length * 10 + static_cast<std::uint64_t>(digit - '0');
    if (stated && *stated != length) return std::nullopt;
    stated = length;
    if (comma == std::string_view::npos) return stated;
    value.remove_prefix(comma + 1);
  }
}

// Notes a Content-Length line of the response being received; false (with
// the reason in transfer) when the response's framing cannot be trusted.
// libcurl takes the last of several lengths and reads "10abc" as 10, so a
// reply could pass off a cut body as whole: a careful client refuses both.
bool NoteContentLength(Transfer& transfer, std::string_view value) {
  const std::optional<std::uint64_t> stated = StatedLength(value);
  if (!stated) {
    transfer.framingFault = value.find(',') != std::string_view::npos
                                ? "the response's Content-Length lists different lengths"
                                : "the response's Content-Length is not a length";
    return false;
  }
  if (transfer.contentLength && *transfer.contentLength != *stated) {
    transfer.framingFault = "the response's Content-Length headers disagree (" +
                            std::to_string(*transfer.contentLength) + " and " +
                            std::to_string(*stated) + ")";
    return false;
  }
  transfer.contentLength = stated;
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = Clock::now();
  if (transfer->maxBytes != 0 && transfer->body.size() + length > transfer->maxBytes) {
    transfer->tooLarge = true;
    return 0;  // anything but `length` ends the transfer
  }
  transfer->body.append(data, length);
  return length;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWithNoCase(line, "HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): only the
    // final response's head and body are kept.
    transfer->headers.clear();
    transfer->body.clear();
    transfer->contentLength.reset();
    transfer->transferEncoding = false;
    const size_t space = line.find(' ');
    transfer->interim =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    return length;
  }
  if (line.empty()) {
    // The head is complete. Both framings at once is how a response is
    // smuggled past one reader and not another: refuse it.
    if (!transfer->interim && transfer->contentLength && transfer->transferEncoding) {
      transfer->framingFault = "the response has both Content-Length and Transfer-Encoding";
      return 0;
    }
    return length;
  }
  const size_t colon = line.find(':');
  const std::string_view name = colon == std::string_view::npos
                                    ? std::string_view()
                                    : TrimBytes(line.substr(0, colon), kBlanks);
  if (!transfer->interim && EqualsNoCase(name, "Transfer-Encoding"))
    transfer->transferEncoding = true;
  if (!transfer->interim && EqualsNoCase(name, "Content-Length")) {
    if (!NoteContentLength(*transfer, line.substr(colon + 1))) return 0;
    const std::uint64_t announced = *transfer->contentLength;
    if (transfer->maxBytes != 0 && announced > transfer->maxBytes) {
      transfer->tooLarge = true;
      return 0;
    }
    // Avoid growing a large body step by step; cap what a lying server can
    // make us reserve.
    const std::uint64_t reserveCap = 64ull * 1024 * 1024;
    transfer->body.reserve(static_cast<size_t>(std::min(announced, reserveCap)));
  }
  if (!transfer->headers.empty()) transfer->headers += "\r\n";
  transfer->headers.append(line);
  return length;
}

bool HasHeader(const std::vector<HeaderLine>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HeaderLine& h) {
    return EqualsNoCase(TrimBytes(h.first, kBlanks), name);
  });
}

// The proxy request goes through: the one it names itself (an HTTP proxy,
// with its credentials when they are meant for it), else the transport's
// for its scheme; empty: none.
ProxyServer ProxyOf(const HttpRequest& request, const ProxyChoice& choice) {
  if (request.proxy.empty()) return choice.For(request.url);
  ProxyServer own;
  own.address = request.proxy;
  if (request.credentialTarget == CredentialTarget::kProxy) {
    own.user = request.user;
    own.password = request.password;
  }
  return own;
}

// Error texts may be shown or logged: never let a password through, neither
// plain nor in the Basic form a server or proxy could echo back.
std::string Scrub(std::string text, const HttpRequest& request, const ProxyServer& proxy) {
  for (const auto& [user, password] :
       {std::pair(request.user, request.password), std::pair(proxy.user, proxy.password)}) {
    if (password.empty()) continue;
    text = ReplaceAll(text, Base64Encode(user + ":" + password), "***");
    text = ReplaceAll(text, password, "***");
  }
  return text;
}

// Why a proxy answered 407, for people.
std::string ProxyRefusal(const ProxyServer& proxy) {
  if (proxy.user.empty())
    return "the proxy " + proxy.Shown() +
           " asks for credentials (HTTP 407); give them as scheme://USER:PASSWORD@host:port";
  return "the proxy " + proxy.Shown() + " refused the credentials of user \"" + proxy.user +
         "\" (HTTP 407)";
}

TransportError Classify(CURLcode code, const Transfer& transfer, CURL* easy,
                        const ProxyServer& proxy) {
  switch (code) {
    case CURLE_OK:
      return TransportError::kNone;
    case CURLE_URL_MALFORMAT:
      return TransportError::kBadRequest;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL's scheme is checked before the transfer, so this can
      // only be a redirect to another scheme.
      return TransportError::kRedirectRefused;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::kProxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportError::kResolve;
    case CURLE_COULDNT_CONNECT:
      return proxy.empty() ? TransportError::kConnect : TransportError::kProxy;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError::kTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportError::kCertificate;
    case CURLE_WRITE_ERROR:
      if (transfer.tooLarge) return TransportError::kTooLarge;
      if (!transfer.framingFault.empty()) return TransportError::kMalformed;
      return TransportError::kOther;
    case CURLE_WEIRD_SERVER_REPLY:
      // libcurl's own refusals of a response head (a Content-Length that is
      // negative, a broken status line, ...).
      return TransportError::kMalformed;
    default:
      break;
  }
  if (!proxy.empty()) {
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300) return TransportError::kProxy;
  }
  return TransportError::kOther;
}

HttpResponse Failure(TransportError error, std::string text) {
  HttpResponse response;
  response.error = error;
  response.errorText = std::string(TransportErrorName(error)) + ": " + text;
  return response;
}

// How a transfer's driving ended: stopped early (stall, wait hook, engine
// failure) or finished with libcurl's result.
struct Outcome {
  std::optional<TransportError> stopped;
  std::string stopText;
  CURLcode result = CURLE_OK;
  bool finished = false;
};

// Watches one transfer for stalls: once the request is under way, the send
// limit while the body is going out and the receive limit after it, each
// counted from the last byte that moved.
struct StallWatch {
  curl_off_t uploaded = 0;
  bool watching = false;  // stalls count only once the request is under way

  // Why the transfer is stalled at now; null while it is not.
  const char* Check(CURL* h, const HttpRequest& request, const HttpTimeouts& timeouts,
                    Transfer& transfer, Clock::time_point now) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return nullptr;
    curl_off_t sent = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (!watching || sent != uploaded) {
      if (!watching) transfer.lastActivity = now;
      watching = true;
      if (sent != uploaded) transfer.lastActivity = now;
      uploaded = sent;
    }
    const bool sending = static_cast<size_t>(uploaded) < request.body.size();
    const milliseconds limit = sending ? timeouts.send : timeouts.receive;
    if (limit.count() > 0 && now - transfer.lastActivity >= limit) {
      return sending ? "the server stopped taking the request"
                     : "no answer from the server in time";
    }
    return nullptr;
  }
};

// Why request cannot be sent at all; nullopt when it can.
std::optional<std::string> RequestFault(const HttpRequest& request);
// URL, protocols, redirects, callbacks, buffers, HTTP version, certificate
// checks. False when libcurl refuses the URL.
bool SetConnection(CURL* h, const HttpRequest& request, Transfer& transfer);
void SetMethodAndBody(CURL* h, const HttpRequest& request);
// False when out of memory.
bool SetHeaders(CURL* h, const HttpRequest& request, HeaderList& headers);
void SetTimeouts(CURL* h, const HttpRequest& request, const HttpTimeouts& timeouts);
void SetProxyAndCredentials(CURL* h, const HttpRequest& request, const ProxyServer& proxy,
                            const std::string& bypass);
// The response, or the failure, of a transfer that has ended.
HttpResponse Collect(CURL* h, const HttpRequest& request, const ProxyServer& proxy,
                     const Outcome& outcome, Transfer& transfer, const char* errorBuffer);

}  // namespace

struct HttpTransport::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  WaitHook hook;
  ProxyChoice proxy;
  bool busy = false;

  Impl() {
    EnsureCurlInitialised();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One exchange, in steps: the request checked, the handle set up, the
  // transfer driven to its end, the response collected.
  HttpResponse Perform(const HttpRequest& request);

  // Runs the transfer on the multi handle until it ends, watching stalls and
  // calling the wait hook.
  Outcome Drive(CURL* h, const HttpRequest& request, const HttpTimeouts& timeouts,
                Transfer& transfer);
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}
HttpTransport::~HttpTransport() = default;
HttpTransport::HttpTransport(HttpTransport&&) noexcept = default;
HttpTransport& HttpTransport::operator=(HttpTransport&&) noexcept = default;

bool HttpTransport::valid() const {
  return impl_ != nullptr && impl_->multi != nullptr && impl_->easy != nullptr;
}

void HttpTransport::SetWaitHook(WaitHook hook) {
  if (impl_ != nullptr) impl_->hook = std::move(hook);
}

void HttpTransport::SetProxy(ProxyChoice choice) {
  if (impl_ != nullptr) impl_->proxy = std::move(choice);
}

const WaitHook& HttpTransport::waitHook() const {
  static const WaitHook kNone;
  return impl_ != nullptr ? impl_->hook : kNone;
}

HttpResponse HttpTransport::Perform(const HttpRequest& request) {
  if (!valid()) return Failure(TransportError::kOther, "no transfer handle");
  if (impl_->busy) return Failure(TransportError::kBusy, "another request is in progress");
  impl_->busy = true;
  HttpResponse response = impl_->Perform(request);
  impl_->busy = false;
  return response;
}

HttpResponse HttpTransport::Impl::Perform(const HttpRequest& request) {
  if (std::optional<std::string> fault = RequestFault(request)) {
    return Failure(TransportError::kBadRequest, *fault);
  }
  CURL* h = easy;
  curl_easy_reset(h);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.maxBytes = request.maxResponseBytes;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  if (!SetConnection(h, request, transfer)) return Failure(TransportError::kBadRequest, "bad URL");
  SetMethodAndBody(h, request);
  HeaderList headers;
  if (!SetHeaders(h, request, headers)) return Failure(TransportError::kOther, "out of memory");
  const HttpTimeouts timeouts = request.timeouts.value_or(HttpTimeouts{});
  SetTimeouts(h, request, timeouts);
  const ProxyServer through = ProxyOf(request, proxy);
  SetProxyAndCredentials(h, request, through, request.proxy.empty() ? proxy.bypass : "");

  if (curl_multi_add_handle(multi, h) != CURLM_OK)
    return Failure(TransportError::kOther, "cannot start the transfer");
  const Outcome outcome = Drive(h, request, timeouts, transfer);
  curl_multi_remove_handle(multi, h);
  return Collect(h, request, through, outcome, transfer, errorBuffer);
}

namespace {

std::optional<std::string> RequestFault(const HttpRequest& request) {
  if (request.url.empty()) return "empty URL";
  if (!StartsWithNoCase(request.url, "http://") && !StartsWithNoCase(request.url, "https://"))
    return "only http and https addresses are supported";
  if (request.method.empty() || HasLineBreak(request.method) ||
      request.method.find(' ') != std::string::npos)
    return "bad method";
  return std::nullopt;
}

bool SetConnection(CURL* h, const HttpRequest& request, Transfer& transfer) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) return false;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request.maxRedirects)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // HTTP/1.1 only: callers read header lines as sent, names in their own
  // letter case ("Set-Cookie"); HTTP/2 would hand them over in lower case.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verifyCertificates ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verifyCertificates ? 2L : 0L);

  return true;
}

void SetMethodAndBody(CURL* h, const HttpRequest& request) {
  // The body is handed over by pointer, not copied.
  const std::string& verb = request.method;
  if (verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (verb == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (verb != "HEAD" && (verb == "POST" || !request.body.empty())) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

bool SetHeaders(CURL* h, const HttpRequest& request, HeaderList& headers) {
  // In the caller's order; libcurl's own defaults are switched off so that
  // only what the caller asked for is sent.
  for (const HeaderLine& header : request.headers) {
    const std::string_view name = TrimBytes(header.first, kBlanks);
    if (name.empty() || HasLineBreak(name) || HasLineBreak(header.second) ||
        name.find(':') != std::string_view::npos)
      continue;
    std::string line(name);
    // "Name:" with nothing after it would remove the header; "Name;" sends
    // it empty.
    line += header.second.empty() ? ";" : ": " + header.second;
    if (!headers.Append(line)) return false;
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!HasHeader(request.headers, name) && !headers.Append(std::string(name) + ":")) return false;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  return true;
}

void SetTimeouts(CURL* h, const HttpRequest& request, const HttpTimeouts& timeouts) {
  // Resolving and connecting are bounded by libcurl; stalls while sending or
  // receiving are watched by Drive.
  if (timeouts.connect.count() > 0) {
    const long connectMs = static_cast<long>(timeouts.connect.count() +
                                             std::max<long long>(0, timeouts.resolve.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  }
  if (request.totalTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
}

void SetProxyAndCredentials(CURL* h, const HttpRequest& request, const ProxyServer& proxy,
                            const std::string& bypass) {
  // Both always set: an empty text keeps libcurl from taking a proxy, or
  // the hosts that bypass it, from the environment. The caller reads the
  // environment, so that every request of the program goes the same way.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.address.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, bypass.c_str());
  // A bare "host:port" is an HTTP proxy; a scheme in the address says how
  // to speak to it otherwise.
  if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  if (!proxy.empty() && !proxy.user.empty()) {
    // Sent to the proxy only: Basic before the caller's headers on a
    // forwarded request and in the CONNECT request of a tunnel; the user
    // name and password method of SOCKS5.
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  if (!request.user.empty()) {
    if (request.credentialTarget == CredentialTarget::kProxy) {
      // Given to the request's own proxy above; never to the server.
    } else {
      // Offered when the server asks for them, to the first host only.
      curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
  }
}

}  // namespace

Outcome HttpTransport::Impl::Drive(CURL* h, const HttpRequest& request,
                                   const HttpTimeouts& timeouts, Transfer& transfer) {
  const WaitHook waitHook = hook;  // the hook may replace itself while we wait
  const Clock::time_point start = Clock::now();
  transfer.lastActivity = start;
  Clock::time_point lastHookCall = start;
  StallWatch stallWatch;
  std::optional<TransportError> stopped;
  std::string stopText;
  CURLcode result = CURLE_OK;
  bool finished = false;

  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      stopped = TransportError::kOther;
      stopText = "transfer engine failure";
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;

    const Clock::time_point now = Clock::now();
    if (const char* stall = stallWatch.Check(h, request, timeouts, transfer, now)) {
      stopped = TransportError::kTimeout;
      stopText = stall;
      break;
    }
    if (waitHook && now - lastHookCall >= milliseconds(20)) {
      lastHookCall = now;
      if (!waitHook()) {
        stopped = TransportError::kAborted;
        stopText = "stopped while waiting";
        break;
      }
    }
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, 20, &ready);
  }
  return Outcome{stopped, std::move(stopText), result, finished};
}

namespace {

HttpResponse Collect(CURL* h, const HttpRequest& request, const ProxyServer& proxy,
                     const Outcome& outcome, Transfer& transfer, const char* errorBuffer) {
  if (outcome.stopped) return Failure(*outcome.stopped, outcome.stopText);
  if (!outcome.finished) return Failure(TransportError::kOther, "transfer ended without a result");
  const TransportError error = Classify(outcome.result, transfer, h, proxy);
  if (error != TransportError::kNone) {
    std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(outcome.result);
    if (error == TransportError::kTooLarge)
      text = "the response is larger than " + std::to_string(request.maxResponseBytes) + " bytes";
    if (!transfer.framingFault.empty()) text = transfer.framingFault;
    if (error == TransportError::kProxy) {
      long connectCode = 0;
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      text = connectCode == 407 ? ProxyRefusal(proxy) : "through " + proxy.Shown() + ": " + text;
    }
    return Failure(error, Scrub(std::move(text), request, proxy));
  }

  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A forwarded request that the proxy refused: its 407 is no answer of
  // the server's.
  if (status == 407 && !proxy.empty())
    return Failure(TransportError::kProxy, Scrub(ProxyRefusal(proxy), request, proxy));
  response.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) response.finalUrl = effective;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  if (response.status == 0) return Failure(TransportError::kOther, "no response");
  return response;
}

// Every started exchange in flight at once on one multi handle, whose
// connection pool keeps connections between exchanges. Each exchange is set
// up and collected exactly as HttpTransport does it.
class MultiTransferRunner final : public TransferRunner {
 public:
  MultiTransferRunner(WaitHook hook, ProxyChoice proxy)
      : hook_(std::move(hook)), proxy_(std::move(proxy)) {
    EnsureCurlInitialised();
    multi_ = curl_multi_init();
  }
  ~MultiTransferRunner() override {
    for (const std::unique_ptr<Running>& r : running_) {
      curl_multi_remove_handle(multi_, r->easy);
      curl_easy_cleanup(r->easy);
    }
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  MultiTransferRunner(const MultiTransferRunner&) = delete;
  MultiTransferRunner& operator=(const MultiTransferRunner&) = delete;

  void Start(TransferId id, const HttpRequest& request) override;
  std::size_t InFlight() const override { return running_.size() + ended_.size(); }
  std::vector<FinishedTransfer> Wait(TimePoint deadline) override;
  void SetWaitHook(WaitHook hook) override { hook_ = std::move(hook); }
  bool StopAsked() const override { return stopAsked_; }
  void CancelAll() override {
    ended_.clear();
    while (!running_.empty())
      End(running_.size() - 1, Outcome{TransportError::kAborted, "", CURLE_OK, false});
  }

 private:
  // One exchange in flight; its address is what libcurl's callbacks hold.
  struct Running {
    TransferId id = 0;
    HttpRequest request;
    ProxyServer proxy;
    HttpTimeouts timeouts;
    CURL* easy = nullptr;
    HeaderList headers;
    Transfer transfer;
    StallWatch stallWatch;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  // Takes running_[index] off the multi handle and hands out its response.
  FinishedTransfer End(std::size_t index, const Outcome& outcome);
  // An easy handle of an ended exchange, or a new one; null when out of
  // memory.
  CURL* TakeHandle();

  CURLM* multi_ = nullptr;
  WaitHook hook_;
  ProxyChoice proxy_;
  Clock::time_point lastHookCall_ = Clock::now();
  bool stopAsked_ = false;
  std::vector<std::unique_ptr<Running>> running_;
  std::vector<CURL*> spare_;
  // Ended before they could run (refused requests), not yet handed out.
  std::vector<FinishedTransfer> ended_;
};

CURL* MultiTransferRunner::TakeHandle() {
  if (spare_.empty()) return curl_easy_init();
  CURL* easy = spare_.back();
  spare_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

void MultiTransferRunner::Start(TransferId id, const HttpRequest& request) {
  if (std::optional<std::string> fault = RequestFault(request)) {
    ended_.push_back({id, Failure(TransportError::kBadRequest, *fault)});
    return;
  }
  auto r = std::make_unique<Running>();
  r->id = id;
  r->request = request;
  r->timeouts = request.timeouts.value_or(HttpTimeouts{});
  r->transfer.maxBytes = request.maxResponseBytes;
  r->easy = multi_ != nullptr ? TakeHandle() : nullptr;
  if (r->easy == nullptr) {
    ended_.push_back({id, Failure(TransportError::kOther, "no transfer handle")});
    return;
  }
  CURL* h = r->easy;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->errorBuffer);
  std::optional<HttpResponse> refused;
  if (!SetConnection(h, r->request, r->transfer)) {
    refused = Failure(TransportError::kBadRequest, "bad URL");
  } else {
    SetMethodAndBody(h, r->request);
    if (!SetHeaders(h, r->request, r->headers)) {
      refused = Failure(TransportError::kOther, "out of memory");
    } else {
      SetTimeouts(h, r->request, r->timeouts);
      r->proxy = ProxyOf(r->request, proxy_);
      SetProxyAndCredentials(h, r->request, r->proxy,
                             r->request.proxy.empty() ? proxy_.bypass : "");
      if (curl_multi_add_handle(multi_, h) != CURLM_OK)
        refused = Failure(TransportError::kOther, "cannot start the transfer");
    }
  }
  if (refused) {
    spare_.push_back(h);
    ended_.push_back({id, std::move(*refused)});
    return;
  }
  r->transfer.lastActivity = Clock::now();
  running_.push_back(std::move(r));
}

FinishedTransfer MultiTransferRunner::End(std::size_t index, const Outcome& outcome) {
  std::unique_ptr<Running> r = std::move(running_[index]);
  running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
  curl_multi_remove_handle(multi_, r->easy);
  FinishedTransfer finished{
      r->id, Collect(r->easy, r->request, r->proxy, outcome, r->transfer, r->errorBuffer)};
  // A few handles are kept for the next exchanges; the connections stay in
  // the multi handle's pool either way.
  if (spare_.size() < 16) {
    spare_.push_back(r->easy);
  } else {
    curl_easy_cleanup(r->easy);
  }
  return finished;
}

std::vector<FinishedTransfer> MultiTransferRunner::Wait(TimePoint deadline) {
  std::vector<FinishedTransfer> out = std::move(ended_);
  ended_.clear();
  const auto endAll = [&](TransportError error, const char* text) {
    while (!running_.empty()) {
      out.push_back(End(running_.size() - 1, Outcome{error, text, CURLE_OK, false}));
    }
  };
  while (out.empty()) {
    int stillRunning = 0;
    if (!running_.empty() && curl_multi_perform(multi_, &stillRunning) != CURLM_OK) {
      endAll(TransportError::kOther, "transfer engine failure");
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (std::size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]->easy == message->easy_handle) {
          out.push_back(End(i, Outcome{std::nullopt, "", message->data.result, true}));
          break;
        }
      }
    }
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < running_.size();) {
      Running& r = *running_[i];
      if (const char* stall = r.stallWatch.Check(r.easy, r.request, r.timeouts, r.transfer, now)) {
        out.push_back(End(i, Outcome{TransportError::kTimeout, stall, CURLE_OK, false}));
      } else {
        ++i;
      }
    }
    // The hook is heard on time also while exchanges keep ending, so a
    // window stays responsive through a run of quick transfers.
    if (hook_ && now - lastHookCall_ >= milliseconds(20)) {
      lastHookCall_ = now;
      if (!hook_()) {
        stopAsked_ = true;
        endAll(TransportError::kAborted, "stopped while waiting");
        break;
      }
    }
    if (!out.empty() || now >= deadline) break;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count();
    int ready = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 20)),
                    &ready);
  }
  return out;
}

}  // namespace

std::unique_ptr<TransferRunner> MakeTransferRunner(WaitHook hook, ProxyChoice proxy) {
  return std::make_unique<MultiTransferRunner>(std::move(hook), std::move(proxy));
}

}  // namespace pelorin::platform
