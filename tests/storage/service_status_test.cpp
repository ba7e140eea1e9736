// The block-upload service's own statuses belong to its backend: 614 is a
// taken key, 612 and 631 are "not found"; every other status is read as HTTP
// defines it (Result::FromStatus). Moved here from tests/util/result_test.cpp
// with the mapping.
#include <gtest/gtest.h>

#include "storage/block/storage_client.h"

namespace pelorin {
namespace {

TEST(ServiceStatus, TheServicesOwnStatusesDecideCodeAndRetry) {
  struct Case {
    int status;
    ResultCode code;
    bool retryable;
  } cases[] = {
      {612, ResultCode::kNotFound, false},      {614, ResultCode::kKeyExists, false},
      {631, ResultCode::kNotFound, false},      {701, ResultCode::kServiceError, false},
      {401, ResultCode::kAuthorization, false}, {404, ResultCode::kNotFound, false},
      {599, ResultCode::kServiceError, true},   {503, ResultCode::kServiceError, true},
  };
  for (const Case& c : cases) {
    const Result r = ServiceStatusResult(c.status, "m");
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.retryable, c.retryable) << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, "m");
    EXPECT_FALSE(r.ok());
  }
}

// Outside the backend the service's statuses mean nothing special.
TEST(ServiceStatus, GenericHttpKnowsNoneOfThem) {
  for (int status : {612, 614, 631}) {
    EXPECT_EQ(Result::FromStatus(status, "m").code, ResultCode::kServiceError) << status;
  }
}

}  // namespace
}  // namespace pelorin
