/*
 * Builds failed Results from a transport error or an HTTP status, choosing the code and whether a
 * retry may help, and turns any Result into one line for people.
 */
#include "util/result.h"

namespace pelorin {

Result Result::NoResponse(platform::TransportError error, std::string message) {
  Result r;
  r.code = ResultCode::kTransport;
  r.transportError = error;
  // An empty message falls back to the transport error's own name.
  r.message = message.empty() ? platform::TransportErrorName(error) : std::move(message);
  using platform::TransportError;
  // What the network did may go differently next time; what the request or
  // the caller did will not.
  r.retryable = error == TransportError::kConnect || error == TransportError::kTimeout ||
                error == TransportError::kOther;
  return r;
}

Result Result::FromStatus(int status, std::string message) {
  Result r;
  r.status = status;
  r.message = std::move(message);
  switch (status) {
    case 401:
    case 403:
      r.code = ResultCode::kAuthorization;
      break;
    case 404:
      r.code = ResultCode::kNotFound;
      break;
    default:
      r.code = ResultCode::kServiceError;
      break;
  }
  // Retryability is decided apart from the code: 503 gives kServiceError and retryable, 404 gives
  // kNotFound and not retryable.
  r.retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
  return r;
}

std::string Describe(const Result& result) {
  if (result.ok()) return "ok";
  std::string text = result.message;
  // A status of 0 means no response came, so no status is added.
  if (result.status > 0) text += " (status " + std::to_string(result.status) + ")";
  return text;
}

}  // namespace pelorin
