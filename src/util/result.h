// Result: how an operation that can fail in several ways went.
//
// One small value for the storage backends, the stores, the downloads of a run
// and the configuration: what kind of failure it was (code), the HTTP status
// and the transport error apart from each other, a message for people, and
// whether trying again may help. Callers decide on the code, never on the
// message's wording.
#pragma once

#include <string>

#include "platform/http_transport.h"  // TransportError

namespace pelorin {

enum class ResultCode {
  kOk = 0,
  kLocalFile,      // a local file could not be read or written
  kTransport,      // no response: see transportError
  kAuthorization,  // the service refused the credentials or the token
  kTokenExpired,   // the backend found its upload token out of date: a
                   // request signed with a fresh token may succeed (the
                   // backend renews it behind UploadSteps)
  kKeyExists,      // another object already holds the key
  kNotFound,       // no such object, bucket or resource
  kBadReply,       // a response came that cannot be understood
  kServiceError,   // the service answered with any other error status
  kRejected,       // a response came but its content is not what was asked for
  kInvalidInput,   // the caller's input or configuration is not usable
};

struct Result {
  ResultCode code = ResultCode::kOk;
  // The HTTP status of the response that decided the result; 0 when none came.
  int status = 0;
  platform::TransportError transportError = platform::TransportError::kNone;
  // Why it failed, for people (English, or the service's own words); empty on
  // success.
  std::string message;
  // The reply that decided a failure, as it came (a text), for reports and
  // logs; empty when none came.
  std::string reply;
  // A later attempt of the same request may succeed (a dropped connection, a
  // timeout, a busy service).
  bool retryable = false;

  bool ok() const { return code == ResultCode::kOk; }

  static Result Ok(int status = 0) {
    Result r;
    r.status = status;
    return r;
  }
  static Result Fail(ResultCode code, std::string message, int status = 0) {
    Result r;
    r.code = code;
    r.message = std::move(message);
    r.status = status;
    return r;
  }
  // No response came: the transport's error and its description.
  static Result NoResponse(platform::TransportError error, std::string message);
  // A response with an error status (or a success status whose body is to
  // be refused): the code follows the status as HTTP defines it (401 and
  // 403 kAuthorization, 404 kNotFound, any other kServiceError), retryable
  // for 408, 429 and 5xx. A backend maps its own statuses itself (the
  // block-upload service's 612, 614 and 631: storage/block).
  static Result FromStatus(int status, std::string message);
};

// The message with the status when one came ("file exists (status 614)");
// "ok" for success.
std::string Describe(const Result& result);

}  // namespace pelorin
