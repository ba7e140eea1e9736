/*
 * Builds signed S3 requests for one bucket and turns the replies into Results. The S3Client
 * constructor parses the endpoint once into a scheme and a host. In virtual-host style the bucket
 * goes in front of the host. Make joins the path, signs it with SignV4 at the clock's time and
 * fills in the HttpRequest. The free request builders turn program-text keys into UTF-8 and all go
 * through Make. On the reply side, JudgeReply decides success; ReadHeadReply and ReadListReply
 * call it first and read their bodies only after it passes.
 */
#include "storage/s3/s3_client.h"

#include <cctype>
#include <charconv>

#include "platform/xml_reader.h"
#include "util/codepage.h"

namespace pelorin::s3 {
namespace {

struct Endpoint {
  std::string scheme;
  std::string host;  // host[:port], default port left out
};

bool ParseEndpoint(std::string_view endpoint, Endpoint& out) {
  std::size_t colon = endpoint.find("://");
  if (colon == std::string_view::npos) return false;
  out.scheme = std::string(endpoint.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return false;
  std::string_view rest = endpoint.substr(colon + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    // A path, a query or credentials in the address are not taken.
    if (c == '/' || c == '?' || c == '#' || c == '@' || c <= ' ' || c == 0x7f) return false;
  }
  out.host = std::string(rest);
  // The transport sends no default port in Host; neither may the signature.
  std::string_view defaultPort = out.scheme == "https" ? ":443" : ":80";
  // The size test keeps a bare ":443" from becoming empty. A host that begins with '[' keeps its
  // port as written.
  if (out.host.size() > defaultPort.size() && out.host.ends_with(defaultPort) &&
      out.host.front() != '[') {
    out.host.resize(out.host.size() - defaultPort.size());
  }
  return true;
}

// A bucket name as S3 allows it (3 to 63 of a-z 0-9 . -), so that it is
// safe in a path and in a host name.
bool ValidBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::int64_t ToInteger(std::string_view text) {
  // Gives -1 for empty text, trailing characters ("12a") or a value too large for int64.
  std::int64_t value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

}  // namespace

// Checks run in a fixed order, and only the first fault is reported. With both bucket and region
// empty, the message is "no bucket".
Result CheckSettings(const Settings& settings, bool needKeys) {
  Endpoint endpoint;
  if (settings.endpoint.empty()) return Result::Fail(ResultCode::kInvalidInput, "no endpoint");
  if (!ParseEndpoint(settings.endpoint, endpoint)) {
    return Result::Fail(ResultCode::kInvalidInput,
                        "the endpoint is not http://host[:port] or https://host[:port]");
  }
  if (!ValidBucket(settings.bucket)) {
    return Result::Fail(ResultCode::kInvalidInput, settings.bucket.empty()
                                                       ? "no bucket"
                                                       : "the bucket name is not one S3 allows");
  }
  if (settings.region.empty()) return Result::Fail(ResultCode::kInvalidInput, "no region");
  if (needKeys &&
      (settings.credentials.accessKey.empty() || settings.credentials.secretKey.empty())) {
    return Result::Fail(ResultCode::kInvalidInput, "no access key or no secret key");
  }
  // A part size of 4 MiB is refused here, and so is a threshold of 0.
  if (settings.partSize < kMinPartSize) {
    return Result::Fail(ResultCode::kInvalidInput, "parts must be at least 5 MiB");
  }
  if (settings.multipartThreshold < 1) {
    return Result::Fail(ResultCode::kInvalidInput, "the multipart threshold must be positive");
  }
  return Result::Ok();
}

S3Client::S3Client(Settings settings, const platform::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  Endpoint endpoint;
  if (ParseEndpoint(settings_.endpoint, endpoint)) {
    scheme_ = endpoint.scheme;
    host_ = endpoint.host;
  }
  // With bucket "pics" and host "h:9000", host_ becomes "pics.h:9000". Make signs with host_ and
  // builds the URL from it, so the Host header matches the signature.
  if (settings_.virtualHost) host_ = settings_.bucket + "." + host_;
}

platform::HttpRequest S3Client::Make(std::string_view method, std::string_view keyUtf8,
                                     std::vector<std::pair<std::string, std::string>> query,
                                     std::vector<platform::HeaderLine> headers,
                                     std::string_view body, bool unsignedPayload,
                                     SignedRequest* steps) const {
  SigningRequest signing;
  signing.method = std::string(method);
  signing.host = host_;
  std::string prefix = settings_.virtualHost ? "/" : "/" + settings_.bucket + "/";
  // The bucket itself: "/bucket" in path style, "/" in virtual-host style.
  signing.path =
      keyUtf8.empty() && !settings_.virtualHost ? "/" + settings_.bucket : S3Path(prefix, keyUtf8);
  signing.query = std::move(query);
  signing.headers = std::move(headers);
  // The signed hash covers the body's bytes unless unsignedPayload is set.
  signing.payloadHash = unsignedPayload ? std::string(kUnsignedPayload) : PayloadHash(body);
  SignedRequest signedRequest =
      SignV4(signing, settings_.credentials, settings_.region, "s3", clock_.UnixTime());

  platform::HttpRequest request;
  request.method = signing.method;
  request.url = scheme_ + "://" + host_ + signing.path;
  // The URL takes the query in the form the signer produced it. This way its order and encoding
  // are exactly what was signed.
  if (!signedRequest.query.empty()) request.url += "?" + signedRequest.query;
  request.headers = signedRequest.headers;
  request.body = body;
  if (steps) *steps = std::move(signedRequest);
  // The same timeout applies to each of the four phases of an exchange.
  request.timeouts = platform::HttpTimeouts{settings_.timeout, settings_.timeout, settings_.timeout,
                                            settings_.timeout};
  // A redirect would need a new signature; S3 says where in its error instead.
  request.followRedirects = false;
  return request;
}

std::string S3Client::ObjectUrl(std::string_view key) const {
  std::string prefix = settings_.virtualHost ? "/" : "/" + settings_.bucket + "/";
  return scheme_ + "://" + host_ + S3Path(prefix, TextToUtf8(key));
}

// Headers are added only when their value is set. If-None-Match needs both the option and the
// conditionalWrites setting; either one off leaves it out.
std::vector<platform::HeaderLine> S3Client::UploadHeaders(const PutOptions& options) const {
  std::vector<platform::HeaderLine> headers;
  if (!options.contentType.empty()) headers.emplace_back("Content-Type", options.contentType);
  if (!settings_.cacheControl.empty())
    headers.emplace_back("Cache-Control", settings_.cacheControl);
  if (!settings_.acl.empty()) headers.emplace_back("x-amz-acl", settings_.acl);
  if (options.ifNoneMatch && settings_.conditionalWrites)
    headers.emplace_back("If-None-Match", "*");
  return headers;
}

platform::HttpRequest PutObjectRequest(const S3Client& client, std::string_view key,
                                       std::string_view body, const PutOptions& options) {
  return client.Make("PUT", TextToUtf8(key), {}, client.UploadHeaders(options), body);
}

platform::HttpRequest DeleteObjectRequest(const S3Client& client, std::string_view key) {
  return client.Make("DELETE", TextToUtf8(key), {}, {}, {});
}

platform::HttpRequest HeadObjectRequest(const S3Client& client, std::string_view key) {
  return client.Make("HEAD", TextToUtf8(key), {}, {}, {});
}

// list-type=2 is always sent. Prefix and delimiter go out as UTF-8. The continuation token goes
// unchanged, as the endpoint gave it. A maxKeys of 0 or less sends no max-keys, so the endpoint's
// own page size applies.
platform::HttpRequest ListObjectsRequest(const S3Client& client, const ListQuery& query) {
  std::vector<std::pair<std::string, std::string>> params{{"list-type", "2"}};
  if (!query.prefix.empty()) params.emplace_back("prefix", TextToUtf8(query.prefix));
  if (!query.delimiter.empty()) params.emplace_back("delimiter", TextToUtf8(query.delimiter));
  if (query.maxKeys > 0) params.emplace_back("max-keys", std::to_string(query.maxKeys));
  if (!query.continuationToken.empty()) {
    params.emplace_back("continuation-token", query.continuationToken);
  }
  return client.Make("GET", {}, std::move(params), {}, {});
}

bool ReadError(std::string_view body, std::string& code, std::string& message) {
  platform::XmlElement root;
  std::string error;
  // Fails on text that is not XML or whose root is not "Error". An Error without Code or Message
  // gives empty strings.
  if (!platform::ReadXml(body, root, error) || root.name != "Error") return false;
  code = root.ChildText("Code");
  message = root.ChildText("Message");
  return true;
}

// The code is checked before the status, so status 404 with "AccessDenied" is kAuthorization.
// Status 412 with "NoSuchKey" is kNotFound, because that branch comes before the kKeyExists one.
// Only kServiceError can be retryable: 503 "SlowDown" retries, but 400 with an unlisted code does
// not.
Result ResultOf(int status, std::string_view code, std::string_view message) {
  Result r;
  r.status = status;
  r.code = ResultCode::kServiceError;
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "AccessDenied" ||
      code == "InvalidToken" || code == "ExpiredToken" || code == "RequestTimeTooSkewed" ||
      (code.empty() && (status == 401 || status == 403))) {
    r.code = ResultCode::kAuthorization;
  } else if (code == "NoSuchBucket" || code == "NoSuchKey" || code == "NoSuchUpload" ||
             (code.empty() && status == 404)) {
    r.code = ResultCode::kNotFound;
  } else if (code == "PreconditionFailed" || status == 412) {
    r.code = ResultCode::kKeyExists;
  }
  r.retryable = r.code == ResultCode::kServiceError &&
                (code == "SlowDown" || code == "InternalError" || code == "RequestTimeout" ||
                 code == "ServiceUnavailable" || status == 408 || status == 429 ||
                 (status >= 500 && status <= 599));
  if (code == "RequestTimeTooSkewed") {
    r.message = "the machine's clock is wrong: the endpoint refused the request's time";
  } else if (!code.empty()) {
    // Code and message arrive as UTF-8 and are turned into program text. ": " appears only when
    // there is a message.
    r.message =
        Utf8ToText(std::string(code) + (message.empty() ? "" : ": ") + std::string(message));
  } else {
    r.message = "the endpoint answered with status " + std::to_string(status);
  }
  return r;
}

Result JudgeReply(const platform::HttpResponse& response) {
  // No response at all (connection, timeout) becomes NoResponse, without looking at a status.
  if (!response.ok()) return Result::NoResponse(response.error, response.errorText);
  std::string code, message;
  bool errorDocument = ReadError(response.body, code, message);
  if (response.status >= 200 && response.status <= 299 && !errorDocument) {
    return Result::Ok(response.status);
  }
  // A 200 with an error document (a multipart completion that failed late)
  // is a failure as S3 says: most of them may be tried again.
  Result r = ResultOf(response.status >= 300 ? response.status : 500, code, message);
  r.status = response.status;
  r.reply = Utf8ToText(response.body);
  return r;
}

Result ReadHeadReply(const platform::HttpResponse& response, ObjectInfo& info) {
  Result r = JudgeReply(response);
  if (!r.ok()) return r;
  info = ObjectInfo();
  // size stays -1 when Content-Length is missing or not a whole number.
  info.size = ToInteger(response.Header("Content-Length"));
  info.contentType = response.Header("Content-Type");
  info.etag = response.Header("ETag");
  return r;
}

Result ReadListReply(const platform::HttpResponse& response, ListResult& page) {
  Result r = JudgeReply(response);
  if (!r.ok()) return r;
  platform::XmlElement root;
  std::string error;
  // The body is parsed again here, since JudgeReply kept only the error fields. A failed parse
  // reports the parser's text, otherwise "not a listing".
  if (!platform::ReadXml(response.body, root, error) || root.name != "ListBucketResult") {
    Result bad = Result::Fail(ResultCode::kBadReply, error.empty() ? "not a listing" : error,
                              response.status);
    bad.reply = Utf8ToText(response.body);
    return bad;
  }
  page = ListResult();
  for (const platform::XmlElement& child : root.children) {
    if (child.name == "Contents") {
      // Keys and sizes are pushed together, so they share indices. A Size that cannot be read
      // gives -1.
      page.keys.push_back(Utf8ToText(child.ChildText("Key")));
      page.sizes.push_back(ToInteger(child.ChildText("Size")));
    } else if (child.name == "CommonPrefixes") {
      page.commonPrefixes.push_back(Utf8ToText(child.ChildText("Prefix")));
    }
  }
  // Only the exact text "true" counts as truncated. Otherwise the token stays empty, which means
  // the listing is complete.
  if (root.ChildText("IsTruncated") == "true") {
    page.nextContinuationToken = root.ChildText("NextContinuationToken");
    // A truncated page with no token is refused. An empty token would otherwise look like a
    // complete listing. page is already filled at this point.
    if (page.nextContinuationToken.empty()) {
      return Result::Fail(ResultCode::kBadReply, "a truncated listing without a continuation",
                          response.status);
    }
  }
  return r;
}

}  // namespace pelorin::s3
