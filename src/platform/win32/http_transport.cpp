// The HTTP transport over WinHTTP.
//
// Each exchange runs WinHTTP's synchronous calls on a thread of its own while
// the calling thread waits, calls the wait hook and watches the limits; an
// exchange given up is cancelled by closing its request handle. The body is
// copied for the exchange's thread. The session (and with it WinHTTP's
// connection pool) lives as long as the transport.
//
// What WinHTTP does itself: the four phase timeouts (WinHttpSetTimeouts has
// the same meaning as HttpTimeouts, zero included), redirects, certificate
// checks against the system's store, the proxy. Cookies and automatic logon
// with the user's own credentials are switched off, so only what the caller
// asked for is sent.
#include "platform/http_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/transfer_runner.h"
#include "platform/win32/wide.h"

namespace pelorin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win32::Widen;

// One owner per WinHTTP handle.
class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  ~Internet() { Close(); }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  Internet(Internet&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Internet& operator=(Internet&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HINTERNET handle_ = nullptr;
};

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Header bytes travel as ISO 8859-1 through WinHTTP's wide strings: one
// character per byte, both ways.
std::wstring BytesToWide(std::string_view bytes) {
  std::wstring wide(bytes.size(), L'\0');
  std::transform(bytes.begin(), bytes.end(), wide.begin(),
                 [](char c) { return static_cast<wchar_t>(static_cast<unsigned char>(c)); });
  return wide;
}

std::string WideToBytes(std::wstring_view wide) {
  std::string bytes(wide.size(), '\0');
  std::transform(wide.begin(), wide.end(), bytes.begin(), [](wchar_t c) {
    return static_cast<char>(c < 256 ? static_cast<unsigned char>(c) : '?');
  });
  return bytes;
}

int Milliseconds(milliseconds limit) {
  return static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX));
}

HttpResponse Failure(TransportError error, const std::string& text) {
  HttpResponse response;
  response.error = error;
  response.errorText = std::string(TransportErrorName(error)) + ": " + text;
  return response;
}

TransportError Classify(DWORD code, bool viaProxy) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return TransportError::kBadRequest;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return viaProxy ? TransportError::kProxy : TransportError::kResolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return viaProxy ? TransportError::kProxy : TransportError::kConnect;
    case ERROR_WINHTTP_TIMEOUT:
      return TransportError::kTimeout;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return TransportError::kTooManyRedirects;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return TransportError::kCertificate;
    default:
      return TransportError::kOther;
  }
}

// One exchange, run on a thread of its own and shared with the thread that
// waits for it. It owns its handles and a copy of the body, so a waiter that
// gives up (a stall, the total limit, the wait hook) can close the request
// and return at once, even where closing does not cut short the call in
// progress (Wine): the thread then ends by itself and frees the exchange.
struct Exchange {
  Internet connection;
  Internet handle;
  HINTERNET request = nullptr;  // handle's value, for the worker's calls
  std::string body;
  std::uint64_t maxBytes = 0;
  bool head = false;
  bool serverCredentials = false;
  std::wstring user;
  std::wstring password;
  std::wstring proxyUser;
  std::wstring proxyPassword;

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // Whether the request is still being sent, and when a byte last moved.
  std::atomic<bool> sending{true};
  std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};

  DWORD error = 0;  // the failing call's error code; 0 on success
  bool tooLarge = false;
  int status = 0;
  std::string headers;
  std::string received;
  std::string finalUrl;

  void Run() {
    Perform();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  }

  // Closes the request, which fails the worker's call in progress.
  void Cancel() {
    std::lock_guard lock(mutex);
    if (!done) handle.Close();
  }

  void Moved() { lastActivity = Clock::now().time_since_epoch().count(); }
  Clock::time_point LastActivity() const {
    return Clock::time_point(Clock::duration(lastActivity.load()));
  }

  bool Fail() {
    error = GetLastError();
    if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
    return false;
  }

  // Sends the request, the body in pieces so that progress shows, and waits
  // for the response's head.
  bool Send() {
    sending = true;
    Moved();
    const auto length = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            length, 0))
      return Fail();
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      const auto piece = static_cast<DWORD>(std::min(kPiece, body.size() - at));
      DWORD written = 0;
      if (!WinHttpWriteData(request, body.data() + at, piece, &written)) return Fail();
      Moved();
    }
    sending = false;
    Moved();
    if (!WinHttpReceiveResponse(request, nullptr)) return Fail();
    Moved();
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return Fail();
    status = static_cast<int>(code);
    return true;
  }

  // Answers a server's challenge once with the caller's credentials.
  bool Authenticate() {
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
    for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                         WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
      if ((supported & scheme) != 0) {
        return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, scheme, user.c_str(),
                                     password.c_str(), nullptr) != FALSE;
      }
    }
    return false;
  }

  bool Perform() {
    if (!Send()) return false;
    if (status == 401 && serverCredentials && Authenticate() && !Send()) return false;

    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        // Without the status line and the blank line that ends the block.
        const std::size_t firstBreak = raw.find(L"\r\n");
        std::wstring_view lines = firstBreak == std::wstring::npos
                                      ? std::wstring_view()
                                      : std::wstring_view(raw).substr(firstBreak + 2);
        while (!lines.empty() && (lines.back() == L'\n' || lines.back() == L'\r'))
          lines.remove_suffix(1);
        headers = WideToBytes(lines);
      }
    }

    DWORD urlSize = 0;
    WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &urlSize);
    if (urlSize > 0) {
      std::wstring url(urlSize / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &urlSize)) {
        url.resize(urlSize / sizeof(wchar_t));
        finalUrl = win32::Narrow(url);
      }
    }

    if (head) return true;
    DWORD announced = 0;
    DWORD announcedSize = sizeof announced;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &announced, &announcedSize,
                            WINHTTP_NO_HEADER_INDEX)) {
      if (maxBytes != 0 && announced > maxBytes) {
        tooLarge = true;
        return false;
      }
      received.reserve(std::min<std::size_t>(announced, 64u << 20));
    }
    char chunk[64 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request, chunk, sizeof chunk, &got)) return Fail();
      Moved();
      if (got == 0) return true;
      if (maxBytes != 0 && received.size() + got > maxBytes) {
        tooLarge = true;
        return false;
      }
      received.append(chunk, got);
    }
  }
};

// "host:port" of a proxy address, for WinHTTP's proxy lists; empty for an
// address WinHTTP cannot speak to (it speaks only to HTTP proxies).
std::wstring ProxyHost(const ProxyServer& proxy) {
  constexpr std::string_view kHttp = "http://";
  if (!StartsWithIgnoreCase(proxy.address, kHttp)) return L"";
  return Widen(proxy.address.substr(kHttp.size()));
}

// A session that goes straight to every server.
HINTERNET OpenDirect() {
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

// A session whose requests go as choice says: through the named proxies,
// or the system's (the automatic proxy of Windows 8.1 and later, the
// default proxy before), or straight.
HINTERNET OpenSession(const ProxyChoice& choice) {
  if (!choice.http.empty() || !choice.https.empty()) {
    // One proxy for both schemes is named alone ("host:port"), which every
    // WinHTTP reads; otherwise "http=host:port;https=host:port": each scheme
    // its own proxy, none for a scheme left out.
    std::wstring list;
    if (const std::wstring both = ProxyHost(choice.http);
        !both.empty() && both == ProxyHost(choice.https)) {
      return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, both.c_str(),
                         WINHTTP_NO_PROXY_BYPASS, 0);
    }
    for (const auto& [scheme, server] :
         {std::pair(L"http=", &choice.http), std::pair(L"https=", &choice.https)}) {
      const std::wstring host = ProxyHost(*server);
      if (host.empty()) continue;
      if (!list.empty()) list += L";";
      list += scheme + host;
    }
    if (list.empty()) return OpenDirect();
    return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(),
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!choice.system) return OpenDirect();
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr)
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  return session != nullptr ? session : OpenDirect();
}

}  // namespace

struct HttpTransport::Impl {
  Internet session;
  ProxyChoice proxy;
  WaitHook hook;
  bool busy = false;

  Impl() : session(OpenDirect()) {}

  HttpResponse Perform(const HttpRequest& request);
};

HttpTransport::HttpTransport() : impl_(std::make_unique<Impl>()) {}
HttpTransport::~HttpTransport() = default;
HttpTransport::HttpTransport(HttpTransport&&) noexcept = default;
HttpTransport& HttpTransport::operator=(HttpTransport&&) noexcept = default;

bool HttpTransport::valid() const {
  return impl_ != nullptr && static_cast<bool>(impl_->session);
}

void HttpTransport::SetWaitHook(WaitHook hook) {
  if (impl_ != nullptr) impl_->hook = std::move(hook);
}

void HttpTransport::SetProxy(ProxyChoice choice) {
  if (impl_ == nullptr) return;
  impl_->session = Internet(OpenSession(choice));
  impl_->proxy = std::move(choice);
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
  if (request.url.empty()) return Failure(TransportError::kBadRequest, "empty URL");
  const bool secure = StartsWithIgnoreCase(request.url, "https://");
  if (!secure && !StartsWithIgnoreCase(request.url, "http://"))
    return Failure(TransportError::kBadRequest, "only http and https addresses are supported");
  if (request.method.empty() || HasLineBreak(request.method) ||
      request.method.find(' ') != std::string::npos)
    return Failure(TransportError::kBadRequest, "bad method");
  if (request.body.size() > 0xFFFFFFFFu)
    return Failure(TransportError::kBadRequest, "the request body is too large");

  const std::wstring url = Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0)
    return Failure(TransportError::kBadRequest, "malformed URL");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
  object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object.empty()) object = L"/";

  auto exchange = std::make_shared<Exchange>();
  exchange->connection = Internet(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!exchange->connection)
    return Failure(Classify(GetLastError(), false), "cannot open a connection");
  const std::wstring verb = Widen(request.method);
  // The path is sent as given: callers escape what needs escaping.
  const DWORD flags = (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  exchange->handle =
      Internet(WinHttpOpenRequest(exchange->connection.get(), verb.c_str(), object.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!exchange->handle) return Failure(Classify(GetLastError(), false), "cannot open the request");
  HINTERNET h = exchange->handle.get();

  const HttpTimeouts timeouts = request.timeouts.value_or(HttpTimeouts{});
  WinHttpSetTimeouts(h, Milliseconds(timeouts.resolve), Milliseconds(timeouts.connect),
                     Milliseconds(timeouts.send), Milliseconds(timeouts.receive));

  DWORD features = WINHTTP_DISABLE_COOKIES;
  if (!request.followRedirects) features |= WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (request.followRedirects) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD most = static_cast<DWORD>(std::max(0, request.maxRedirects));
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof most);
  }
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (secure && !request.verifyCertificates) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }

  // The transport's proxy, named in the session; a request's own is set on
  // the request.
  const ProxyServer& named = proxy.For(request.url);
  if (request.proxy.empty() && !named.empty() && ProxyHost(named).empty())
    return Failure(TransportError::kProxy, "the proxy " + named.Shown() +
                                               " cannot be used here: Windows speaks only to "
                                               "http:// proxies");
  const ProxyServer through = request.proxy.empty() ? named : ProxyServer{request.proxy, "", ""};
  const bool viaProxy = !through.empty();
  std::wstring proxyName = Widen(request.proxy);
  if (!request.proxy.empty()) {
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxyName.data();
    if (!WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &info, sizeof info))
      return Failure(TransportError::kProxy, "the proxy \"" + request.proxy + "\" is not usable");
  }

  exchange->request = h;
  exchange->body.assign(request.body.data(), request.body.size());
  exchange->maxBytes = request.maxResponseBytes;
  exchange->head = request.method == "HEAD";
  if (request.proxy.empty() && !named.user.empty()) {
    // Basic, offered to the session's proxy with the request.
    exchange->proxyUser = Widen(named.user);
    exchange->proxyPassword = Widen(named.password);
    WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          exchange->proxyUser.c_str(), exchange->proxyPassword.c_str(), nullptr);
  }
  if (!request.user.empty()) {
    exchange->user = Widen(request.user);
    exchange->password = Widen(request.password);
    if (request.credentialTarget == CredentialTarget::kProxy) {
      // Basic, offered to the proxy with the request; never to the server.
      if (viaProxy)
        WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                              exchange->user.c_str(), exchange->password.c_str(), nullptr);
    } else {
      exchange->serverCredentials = true;
    }
  }

  // Header lines, in the caller's order.
  std::wstring lines;
  for (const HeaderLine& header : request.headers) {
    const std::string_view name = TrimBlanks(header.first);
    if (name.empty() || HasLineBreak(name) || HasLineBreak(header.second) ||
        name.find(':') != std::string_view::npos)
      continue;
    lines += BytesToWide(name);
    lines += L": ";
    lines += BytesToWide(header.second);
    lines += L"\r\n";
  }
  if (!lines.empty() &&
      !WinHttpAddRequestHeaders(h, lines.c_str(), static_cast<DWORD>(lines.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return Failure(TransportError::kBadRequest, "a header line was refused");

  const WaitHook waitHook = hook;  // the hook may replace itself while we wait
  const Clock::time_point start = Clock::now();
  Clock::time_point lastHookCall = start;
  std::optional<TransportError> stopped;
  std::string stopText;
  std::thread worker([exchange] { exchange->Run(); });
  {
    std::unique_lock lock(exchange->mutex);
    while (!exchange->done && !stopped) {
      exchange->finished.wait_for(lock, milliseconds(20));
      if (exchange->done) break;
      const Clock::time_point now = Clock::now();
      // WinHTTP watches the phases too; this watch also holds where it does
      // not (Wine ignores the send and receive limits).
      const milliseconds stall = exchange->sending ? timeouts.send : timeouts.receive;
      if (request.totalTimeout.count() > 0 && now - start >= request.totalTimeout) {
        stopped = TransportError::kTimeout;
        stopText = "the exchange took longer than its limit";
      } else if (stall.count() > 0 && now - exchange->LastActivity() >= stall) {
        stopped = TransportError::kTimeout;
        stopText = exchange->sending ? "the server stopped taking the request"
                                     : "no answer from the server in time";
      } else if (waitHook && now - lastHookCall >= milliseconds(20)) {
        lastHookCall = now;
        lock.unlock();
        const bool goOn = waitHook();
        lock.lock();
        if (!goOn) {
          stopped = TransportError::kAborted;
          stopText = "stopped while waiting";
        }
      }
    }
  }
  if (stopped) {
    // The worker ends on its own once its call fails or returns.
    exchange->Cancel();
    worker.detach();
  } else {
    worker.join();
  }

  if (stopped) return Failure(*stopped, stopText);
  const Exchange& x = *exchange;
  if (x.tooLarge)
    return Failure(
        TransportError::kTooLarge,
        "the response is larger than " + std::to_string(request.maxResponseBytes) + " bytes");
  if (x.error != 0) {
    const std::string why = win32::ErrorMessage(x.error);
    return Failure(Classify(x.error, viaProxy),
                   viaProxy ? "through " + through.Shown() + ": " + why : why);
  }
  if (x.status == 0) return Failure(TransportError::kOther, "no response");
  if (x.status == 407 && viaProxy) {
    const ProxyServer& refusing = request.proxy.empty() ? named : through;
    return Failure(TransportError::kProxy,
                   refusing.user.empty() || !request.proxy.empty()
                       ? "the proxy " + refusing.Shown() + " asks for credentials (HTTP 407)"
                       : "the proxy " + refusing.Shown() + " refused the credentials of user \"" +
                             refusing.user + "\" (HTTP 407)");
  }

  HttpResponse response;
  response.status = x.status;
  response.headers = std::move(exchange->headers);
  response.body = std::move(exchange->received);
  response.finalUrl = x.finalUrl.empty() ? request.url : std::move(exchange->finalUrl);
  return response;
}

// WinHTTP's asynchronous mode is not used: the exchanges of a run go one at
// a time.
std::unique_ptr<TransferRunner> MakeTransferRunner(WaitHook hook, ProxyChoice proxy) {
  auto runner = std::make_unique<SerialTransferRunner>(std::move(proxy));
  runner->SetWaitHook(std::move(hook));
  return runner;
}

}  // namespace pelorin::platform
