// Result: the code and whether a retry may help follow from what happened,
// so callers (retries, the run's reasons) can decide without reading text.
// The storage service's own statuses (612, 614, 631) are the block backend's
// (tests/storage/service_status_test.cpp).
#include <gtest/gtest.h>

#include "util/result.h"

namespace pelorin {
namespace {

using platform::TransportError;

TEST(Result, StatusDecidesCodeAndRetry) {
  // Statuses map by class: 401 and 403 to authorization, 404 to not found, and the rest to service
  // error. In this table, 408, 429 and 5xx are retryable, while 400 and 701 are not.
  struct Case {
    int status;
    ResultCode code;
    bool retryable;
  } cases[] = {
      {400, ResultCode::kServiceError, false},  {401, ResultCode::kAuthorization, false},
      {403, ResultCode::kAuthorization, false}, {404, ResultCode::kNotFound, false},
      {408, ResultCode::kServiceError, true},   {429, ResultCode::kServiceError, true},
      {500, ResultCode::kServiceError, true},   {503, ResultCode::kServiceError, true},
      {599, ResultCode::kServiceError, true},   {701, ResultCode::kServiceError, false},
  };
  for (const Case& c : cases) {
    // The original status is kept, and none of these statuses counts as ok.
    const Result r = Result::FromStatus(c.status, "m");
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.retryable, c.retryable) << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.ok());
  }
}

TEST(Result, OnlyWhatTheNetworkDidIsWorthAnotherTry) {
  // With no response, connect, timeout and unclassified failures are retryable; a bad request,
  // failed name lookup, oversized body, certificate failure or abort is not.
  struct Case {
    TransportError error;
    bool retryable;
  } cases[] = {
      {TransportError::kConnect, true},      {TransportError::kTimeout, true},
      {TransportError::kOther, true},        {TransportError::kBadRequest, false},
      {TransportError::kResolve, false},     {TransportError::kTooLarge, false},
      {TransportError::kCertificate, false}, {TransportError::kAborted, false},
  };
  for (const Case& c : cases) {
    const Result r = Result::NoResponse(c.error, "");
    EXPECT_EQ(r.code, ResultCode::kTransport);
    EXPECT_EQ(r.retryable, c.retryable) << platform::TransportErrorName(c.error);
    EXPECT_EQ(r.message, platform::TransportErrorName(c.error)) << "an empty message is named";
  }
  // Describe appends the status only when one exists; a transport failure shows its message alone,
  // and success shows ok.
  EXPECT_EQ(Describe(Result::FromStatus(614, "file exists")), "file exists (status 614)");
  EXPECT_EQ(Describe(Result::NoResponse(TransportError::kConnect, "no reply from h")),
            "no reply from h");
  EXPECT_EQ(Describe(Result::Ok(200)), "ok");
}

}  // namespace
}  // namespace pelorin
