// The requests of an S3-compatible bucket and the judges of their replies.
//
// S3Client makes signed requests (signer.h) for one bucket at one endpoint;
// the functions below build each operation's request and read its reply,
// so that whoever sends them (the transfer engine, a storage command, a
// test) owns the transport, the retries and the pauses. Multipart uploads
// are steps of their own (s3_upload.h).
//
// Keys and the texts in results are the program's texts (GB18030); they go
// on the wire as UTF-8. Replies are S3's XML; an error reply's Code decides
// the Result (s3_client.cpp: ResultOf), never its wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/http_transport.h"
#include "storage/s3/signer.h"
#include "util/result.h"

namespace pelorin::s3 {

inline constexpr std::int64_t kMiB = 1024 * 1024;
// S3's smallest part (all but the last) and most parts of one upload.
inline constexpr std::int64_t kMinPartSize = 5 * kMiB;
inline constexpr int kMaxParts = 10000;

struct Settings {
  // "http://host[:port]" or "https://host[:port]", nothing after the host
  // but an optional "/".
  std::string endpoint;
  std::string region = "us-east-1";  // "auto" is signed as given
  std::string bucket;
  Credentials credentials;
  // Virtual-host style (bucket.host/key) rather than path style (host/bucket/key).
  bool virtualHost = false;
  std::string cacheControl;  // sent as Cache-Control with every upload when not empty
  std::string acl;           // sent as x-amz-acl with every upload when not empty
  // Uploads of at least this many bytes go in parts of partSize bytes.
  std::int64_t multipartThreshold = 16 * kMiB;
  std::int64_t partSize = 8 * kMiB;
  // Parts go with UNSIGNED-PAYLOAD instead of their hash (where the endpoint
  // takes it), so no part is read twice.
  bool unsignedParts = false;
  // Uploads ask for If-None-Match: * so that a taken key is never written over.
  bool conditionalWrites = true;
  std::chrono::milliseconds timeout{30000};  // each phase of each exchange
};

// Settings that cannot work: ok, or kInvalidInput naming the first fault
// (English). Missing keys are a fault only when needKeys.
Result CheckSettings(const Settings& settings, bool needKeys = true);

// What an upload sends besides the bytes.
struct PutOptions {
  std::string contentType;  // Content-Type; empty: none is sent
  bool ifNoneMatch = true;  // If-None-Match: * (the settings may turn it off)
};

struct ObjectInfo {
  std::int64_t size = -1;
  std::string contentType;
  std::string etag;
};

struct ListQuery {
  std::string prefix;             // text
  std::string delimiter;          // text; empty: none
  int maxKeys = 0;                // 0: the endpoint's own page (1000)
  std::string continuationToken;  // as a previous page gave it; empty: from the start
};

struct ListResult {
  std::vector<std::string> keys;  // texts, in the endpoint's (byte) order
  std::vector<std::int64_t> sizes;
  std::vector<std::string> commonPrefixes;  // with a delimiter
  // Where the next page starts; empty when the listing is complete.
  std::string nextContinuationToken;
};

class S3Client {
 public:
  // settings should pass CheckSettings; clock gives the signing time and must
  // outlive the client.
  S3Client(Settings settings, const platform::Clock& clock);

  const Settings& settings() const { return settings_; }

  // A signed request of method on key (UTF-8; empty: the bucket itself)
  // with the raw query parameters and headers, carrying body (not owned:
  // it must outlive the request). unsignedPayload signs UNSIGNED-PAYLOAD
  // instead of the body's hash. steps, when given, receives the signing
  // steps (for tests and diagnostics).
  platform::HttpRequest Make(std::string_view method, std::string_view keyUtf8,
                             std::vector<std::pair<std::string, std::string>> query,
                             std::vector<platform::HeaderLine> headers, std::string_view body,
                             bool unsignedPayload = false, SignedRequest* steps = nullptr) const;

  // The address of key (a text) on the endpoint itself, as requests name it.
  std::string ObjectUrl(std::string_view key) const;

  // The headers every upload carries: Content-Type, Cache-Control, x-amz-acl
  // and If-None-Match as options and the settings ask.
  std::vector<platform::HeaderLine> UploadHeaders(const PutOptions& options) const;

 private:
  Settings settings_;
  const platform::Clock& clock_;
  std::string scheme_;  // "http" or "https"
  std::string host_;    // host[:port], the default port left out
};

// PutObject of body (not owned) under key.
platform::HttpRequest PutObjectRequest(const S3Client& client, std::string_view key,
                                       std::string_view body, const PutOptions& options);
// DeleteObject of key.
platform::HttpRequest DeleteObjectRequest(const S3Client& client, std::string_view key);
// HeadObject of key.
platform::HttpRequest HeadObjectRequest(const S3Client& client, std::string_view key);
// One page of ListObjectsV2.
platform::HttpRequest ListObjectsRequest(const S3Client& client, const ListQuery& query);

// The verdict on any reply: ok for a 2xx status without an error document;
// otherwise the failure (ResultOf). The reply's text is kept in a failure.
Result JudgeReply(const platform::HttpResponse& response);
// JudgeReply, then a HeadObject reply's facts into info.
Result ReadHeadReply(const platform::HttpResponse& response, ObjectInfo& info);
// JudgeReply, then a ListObjectsV2 page into page; kBadReply when the page
// cannot be read.
Result ReadListReply(const platform::HttpResponse& response, ListResult& page);

// An S3 error document's Code and Message (UTF-8); false when body is none.
bool ReadError(std::string_view body, std::string& code, std::string& message);

// The Result of a failed reply with status and the error document's code
// and message (either may be empty: HEAD replies have no body):
//   InvalidAccessKeyId, SignatureDoesNotMatch, AccessDenied, InvalidToken,
//   ExpiredToken, 401, 403 -> kAuthorization; RequestTimeTooSkewed ->
//   kAuthorization, saying the machine's clock is wrong; NoSuchBucket,
//   NoSuchKey, NoSuchUpload, 404 -> kNotFound; PreconditionFailed, 412 ->
//   kKeyExists; SlowDown, 503, InternalError, 500, RequestTimeout, 408, 429 and
//   other 5xx -> kServiceError, retryable; anything else -> kServiceError.
Result ResultOf(int status, std::string_view code, std::string_view message);

}  // namespace pelorin::s3
