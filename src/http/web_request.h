// WebRequest: one synchronous HTTP exchange with browser-like default
// headers, a free-form header block, an optional proxy with credentials and
// cookie handling, returning the response body.
//
// The routine keeps no state between calls. Only the transport handed in as
// `requestObject` (its open connections, its wait hook) and the caller's
// `cookies` text carry over from one call to the next.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http_transport.h"

namespace pelorin {

// The method table: index -> verb. Indices outside 0..7 select "GET".
// 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT.
const char* MethodVerb(int methodIndex);

// The request record. Fields marked in/out are written back by WebRequest.
// Where leaving a field unset differs from an empty, zero or false value the
// field is a std::optional (or a null pointer).
struct WebRequestRecord {
  std::string url;       // in: the full URL; also the default Referer
  int method = 0;        // in: index into the method table
  std::string bodyText;  // in: body sent when bodyBytes is empty
  // in/out: cookie text to send ("a=1; b=2"). Unset: no Cookie header and no
  // merging. On return: the merged cookie text when merging took place,
  // otherwise the input with every "Cookie:" removed.
  std::optional<std::string> cookies;
  std::string replyCookies;  // out: the cookies the response set, "a=1; b=2"
  // in/out: the caller's header block ("Name: value" lines separated by
  // "\r\n"); on return the block as sent (defaults added, names normalised).
  std::string headers;
  std::string replyHeaders;  // out: the response's header lines, "\r\n"-separated
  int status = 0;            // out: the HTTP status; 0 when no response arrived
  bool noRedirect = false;   // in: true: redirects are not followed
  // in: body bytes; when not empty they are sent and bodyText is ignored.
  // Not modified by WebRequest: a large body can be moved in and moved back
  // out after the call without a copy.
  std::string bodyBytes;
  std::string proxy;  // in: "host:port" of an HTTP proxy; empty: none
  // in: -1: the transport's own timeouts; below 1: 15 s; otherwise seconds.
  // The same limit applies to each phase (resolve, connect, send, receive).
  int timeoutSeconds = 0;
  std::string proxyUser;      // in
  std::string proxyPassword;  // in: never logged, never in errorText
  // in: 0 the credentials are for the server, 1 (also when unset) for the
  // proxy.
  std::optional<int> credentialTarget;
  // in: a transport to use (and keep its connections); null: a new transport
  // for this call. Shared: the caller and WebRequest each hold a reference.
  std::shared_ptr<platform::HttpTransport> requestObject;
  std::optional<bool> mergeCookies;       // in: unset means true
  std::optional<bool> addDefaultHeaders;  // in: unset means true
  std::optional<bool> normalizeHeaders;   // in: unset means true

  // Our additions after the 19 fields above.
  // in: true: certificate and host-name errors on https are ignored. Off by
  // default: certificates are verified.
  bool ignoreCertificateErrors = false;
  // out: empty when a response arrived; otherwise why not (a one-line English
  // text, never holding a password).
  std::string errorText;
  // out: kNone when a response arrived; otherwise the transport's reason.
  platform::TransportError transportError = platform::TransportError::kNone;
};

// The phase timeouts a request's timeoutSeconds gives: none (the
// transport's own) for -1, 15 s each for any other value below 1, otherwise
// that many seconds each.
std::optional<platform::HttpTimeouts> TimeoutsFor(int timeoutSeconds);

// Performs the exchange described by `request` and returns the response body
// (bytes; also for 4xx/5xx statuses). Returns an empty buffer when no body
// arrived or the exchange failed; `status` is then 0 and `errorText` says
// why. Writes back cookies, replyCookies, headers, replyHeaders, status and
// errorText. Never throws.
std::string WebRequest(WebRequestRecord& request);

// WebRequest in two halves, for callers that send the exchange themselves
// (several at once): PrepareWebRequest writes back `headers` and gives the
// exchange WebRequest would perform (its body views the record's bytes, so
// the record must stay alive and unchanged until the exchange is over);
// FinishWebRequest takes that exchange's response, writes back what
// WebRequest writes back and returns the body.
platform::HttpRequest PrepareWebRequest(WebRequestRecord& request);
std::string FinishWebRequest(WebRequestRecord& request, platform::HttpResponse response);

}  // namespace pelorin
