// The S3 tests' servers: s3rver (the S3-compatible server scripts/install-deps
// puts in build/deps/s3rver) behind verifying_front.py, both on 127.0.0.1 at
// ephemeral ports, started once per test executable (S3Servers::Get) and
// stopped when it exits. The bucket kBucket exists from the start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "storage/s3/s3_client.h"
#include "storage/s3/s3_upload.h"

namespace pelorin::s3::test {

inline constexpr const char* kBucket = "pelorin-pics";
// The keys s3rver's one account has; the front checks signatures with them.
inline constexpr const char* kAccessKey = "S3RVER";
inline constexpr const char* kSecretKey = "S3RVER";
inline constexpr const char* kSessionToken = "session-token/with+odd=chars";

// A child process whose first stdout lines the caller reads; killed (by its
// pid) and reaped when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The first line of its output that contains marker, with what follows
  // it; empty when the child ends or 30 s pass first.
  std::string WaitFor(const std::string& marker);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

class S3Servers {
 public:
  // The servers, started at the first call; null (with why in error()) when
  // they cannot start.
  static S3Servers* Get();

  // The front's address: "http://127.0.0.1:PORT".
  const std::string& endpoint() const { return endpoint_; }
  // s3rver's own address, "http://127.0.0.1:PORT": it serves objects
  // without a signature, as a bucket's public address does.
  const std::string& upstream() const { return upstream_; }
  // The front's log: "METHOD path?query status" a line, every request.
  std::string Log() const;
  void ClearLog() const;
  // Makes the next count requests whose "METHOD path?query" holds match fail
  // with status and the S3 error code.
  void Fail(int count, int status, const std::string& code, const std::string& match) const;

  // Whether the front answers 412 to an upload with If-None-Match: * on a
  // taken key (true from the start) or lets s3rver write over it.
  void HonourConditions(bool honour) const;

  static const std::string& error();

  // Stops the children, then removes their data folder.
  ~S3Servers();

 private:
  S3Servers() = default;
  bool Start();

  std::string folder_;
  std::string endpoint_;
  std::string upstream_;
  std::string log_;
  std::unique_ptr<Child> s3rver_;
  std::unique_ptr<Child> front_;
};

// Settings for the front: path style, its keys.
Settings FrontSettings();

// Drives upload to its end as the transfer engine would (a retry after a
// short pause, at most attempts per step); the verdicts seen, in order.
std::vector<StepNext> Drive(S3Upload& upload, platform::HttpTransport& transport, int attempts = 4);

// What botocore's own client reads back of an object.
struct ReadBack {
  int status = 0;
  std::string contentType;
  std::string cacheControl;
  std::string bytes;
};
// keys are UTF-8.
std::vector<ReadBack> ReadBackWithBotocore(const std::vector<std::string>& keys);

// Debian's python (whose botocore scripts/install-deps installs).
std::string Python();

}  // namespace pelorin::s3::test
