// AWS Signature Version 4 for S3-compatible storage: the Authorization
// header (and the x-amz-* headers it covers) of one request.
//
// The request is given as it goes on the wire: the path already encoded
// (S3Path), the query as raw name/value pairs (encoded and sorted here, and
// the URL must carry the same text: Signed::query), the headers to send. S3
// signs the path as sent, each key segment encoded once, never normalised
// ("a//b" and "./" stay).
//
// Texts here are wire bytes (UTF-8), not the program's GB18030 texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_transport.h"  // HeaderLine

namespace pelorin::s3 {

struct Credentials {
  std::string accessKey;
  std::string secretKey;     // used for signing only; never sent or shown
  std::string sessionToken;  // temporary credentials; empty when none
};

// The payload hash of a body that is not signed (a streamed part, where the
// endpoint allows it).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningRequest {
  std::string method;  // "GET", "PUT", ...
  // The Host header the transport will send: the URL's host, with the port
  // when the URL names one.
  std::string host;
  std::string path;  // as sent, already encoded; "/" for none
  // Raw (not encoded) query parameters, UTF-8, in any order; a parameter
  // without a value has an empty one ("uploads" signs as "uploads=").
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to send and sign besides those added here; names in any case,
  // repeated names allowed (their values join with ","). Not Host.
  std::vector<platform::HeaderLine> headers;
  // Lower-case hex SHA-256 of the body, or kUnsignedPayload.
  std::string payloadHash;
};

struct SignedRequest {
  // The headers to send: the request's own, then x-amz-date,
  // x-amz-content-sha256, x-amz-security-token (with a session token) and
  // Authorization.
  std::vector<platform::HeaderLine> headers;
  // The canonical (sorted, encoded) query: what the URL must carry after
  // "?"; empty when there is no parameter.
  std::string query;
  // The steps, for tests and for a reply that says the signature differs.
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // lower-case hex
};

// Signs request for region (as configured: "us-east-1", "auto", ...) and
// service ("s3") at unixTime (seconds, UTC).
SignedRequest SignV4(const SigningRequest& request, const Credentials& credentials,
                     std::string_view region, std::string_view service, std::int64_t unixTime);

// unixTime as the ISO 8601 basic form S3 wants: "20240102T030405Z".
std::string AmzDate(std::int64_t unixTime);

// The lower-case hex SHA-256 of bytes (a payload hash).
std::string PayloadHash(std::string_view bytes);

// The encoded path of an object (key, UTF-8) under prefix ("/" or
// "/bucket/"): every byte but A-Z a-z 0-9 - _ . ~ and "/" as %XX, once.
std::string S3Path(std::string_view prefix, std::string_view key);

}  // namespace pelorin::s3
