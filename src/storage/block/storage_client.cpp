/*
 * Implements the client's request machinery and its signing. Post fills a WebRequestRecord,
 * prepares it, applies the StorageLimits through Bound, performs it on the given transport (or a
 * fresh one) and turns the finished record into a Reply. PreparePost does the same preparation but
 * leaves the sending to its caller, whose response ReplyOf then turns into a Reply. Judge maps a
 * Reply to a Result through the service's statuses and its JSON "error" text, and BadReply covers
 * a reply whose body cannot be read. The account setters feed the token makers that sign every
 * request.
 */
#include "storage/block/storage_client.h"

#include <utility>

#include "base/strings.h"
#include "http/header_helpers.h"
#include "http/web_request.h"
#include "platform/clock.h"
#include "platform/http_transport.h"
#include "storage/block/signing.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"
#include "util/json_value.h"
#include "util/text.h"

namespace pelorin {

namespace storage_detail {

void Bound(platform::HttpRequest& exchange, const StorageLimits& limits, HostKind kind) {
  // The stall timeout covers connecting and idle time. The total deadline depends on the host
  // kind, and uploads get the longer uploadDeadline.
  exchange.timeouts = platform::HttpTimeouts::All(limits.stallTimeout);
  exchange.totalTimeout = kind == HostKind::kUpload ? limits.uploadDeadline : limits.manageDeadline;
  exchange.maxResponseBytes = limits.maxReplyBytes;
  // The service never redirects: following one would send a signed request,
  // or a file, to a host nobody configured.
  exchange.followRedirects = false;
}

std::unique_ptr<PreparedPost> PreparePost(PostParts parts, const StorageLimits& limits,
                                          HostKind kind) {
  auto post = std::make_unique<PreparedPost>();
  post->record.url = std::move(parts.url);
  post->record.method = 1;
  post->record.headers = std::move(parts.headerBlock);
  post->record.bodyBytes = std::move(parts.body);
  // The record and its exchange live together in one heap object, so the body the exchange views
  // stays at one address while the post is used.
  post->exchange = PrepareWebRequest(post->record);
  Bound(post->exchange, limits, kind);
  return post;
}

namespace {

// The Location a reply's header lines name; empty when none.
std::string LocationOf(const std::string& replyHeaders) {
  for (const std::string& line : SplitText(replyHeaders, "\r\n")) {
    // The first header line named Location, compared without regard to case, gives the answer.
    if (EqualsNoCase(HeaderName(line), "Location")) return HeaderValue(line);
  }
  return {};
}

// The reply of a request that FinishWebRequest has ended with body.
Reply ReplyOfRecord(WebRequestRecord& request, std::string body) {
  Reply reply;
  reply.body = std::move(body);
  reply.status = request.status;
  reply.error = std::move(request.errorText);
  reply.transportError = request.transportError;
  // A missing reply always carries a cause, with kOther when the transport named none.
  if (reply.status == 0 && reply.transportError == platform::TransportError::kNone) {
    reply.transportError = platform::TransportError::kOther;
  }
  // Any 3xx body is replaced by {"error":...} naming the Location, so Judge reports where the
  // service was sent instead of the redirect's own body.
  if (reply.status >= 300 && reply.status <= 399) {
    const std::string location = ShowableText(RecodeUtf8Text(LocationOf(request.replyHeaders)));
    const std::string words =
        location.empty()
            ? "redirected without a Location; requests to the storage service "
              "follow no redirect"
            : "redirected to " + location + "; requests to the storage service follow no redirect";
    reply.body = WriteJson(JsonValue().Set("error", JsonValue::Text(TextToUtf8(words))));
  }
  return reply;
}

}  // namespace

Reply ReplyOf(PreparedPost& post, platform::HttpResponse response) {
  std::string body = FinishWebRequest(post.record, std::move(response));
  return ReplyOfRecord(post.record, std::move(body));
}

Reply Post(const std::shared_ptr<platform::HttpTransport>& transport, const StorageLimits& limits,
           HostKind kind, const std::string& url, const std::string& headerBlock,
           std::string& body) {
  WebRequestRecord request;
  request.url = url;
  request.method = 1;
  request.headers = headerBlock;
  request.bodyBytes = std::move(body);
  // A null transport gets a fresh one for this call alone.
  std::shared_ptr<platform::HttpTransport> sender =
      transport ? transport : std::make_shared<platform::HttpTransport>();
  std::string replyBody;
  // With an invalid sender nothing is sent, and the reply is built from the untouched record with
  // an empty body.
  if (sender->valid()) {
    platform::HttpRequest exchange = PrepareWebRequest(request);
    Bound(exchange, limits, kind);
    // The exchange views the record's body: it moves back only afterwards.
    replyBody = FinishWebRequest(request, sender->Perform(exchange));
  }
  // The caller's body string gets its bytes back through the non-const reference.
  body = std::move(request.bodyBytes);
  return ReplyOfRecord(request, std::move(replyBody));
}

Result Judge(const Reply& reply, const std::string& host) {
  // Status 0 means no reply came. The message names the host, followed by the transport's error
  // text when it has one.
  if (reply.status == 0) {
    std::string message = "no reply from " + host;
    if (!reply.error.empty()) message += " (" + reply.error + ")";
    return Result::NoResponse(reply.transportError, std::move(message));
  }
  if (reply.status == 200) return Result::Ok(200);
  const std::string text = Utf8ToText(reply.body);
  std::string message = text;
  JsonValue json;
  // The service's JSON "error" text wins over the whole body. For example, 614 with {"error":"file
  // exists"} gives the message "file exists" and, through ServiceStatusResult, kKeyExists.
  if (ParseJson(reply.body, &json)) {
    if (std::optional<std::string> error = json.FindText("error")) message = Utf8ToText(*error);
  }
  message = ShowableText(message);
  if (message.empty()) message = "HTTP " + std::to_string(reply.status);
  Result result = ServiceStatusResult(reply.status, std::move(message));
  // The service's own word for a deadline that has passed: the credentials
  // are good, the token is stale.
  if (reply.status == 401 && result.message == "token out of date") {
    result.code = ResultCode::kTokenExpired;
  }
  // The whole body text is kept in the result, whatever message was chosen.
  result.reply = text;
  return result;
}

Result BadReply(const Reply& reply) {
  const std::string text = Utf8ToText(reply.body);
  Result result = Result::Fail(
      ResultCode::kBadReply,
      text.empty() ? "empty reply" : "unreadable reply: " + ShowableText(text), reply.status);
  result.reply = text;
  return result;
}

std::string EncodeKey(const std::string& key) {
  return MakeUrlSafe(Base64Encode(TextToUtf8(key)));
}

}  // namespace storage_detail

Result ServiceStatusResult(int status, std::string message) {
  Result result = Result::FromStatus(status, std::move(message));
  // The service's own statuses override the generic mapping that FromStatus made.
  switch (status) {
    case 614:
      result.code = ResultCode::kKeyExists;
      break;
    case 612:
    case 631:
      result.code = ResultCode::kNotFound;
      break;
    default:
      break;
  }
  return result;
}

StorageClient::StorageClient() : transport_(std::make_shared<platform::HttpTransport>()) {}

StorageClient::~StorageClient() = default;

void StorageClient::SetAccount(const std::string& accessKey, const std::string& secretKey,
                               const std::string& bucket, const std::string& uploadHost) {
  accessKey_ = accessKey;
  secretKey_ = secretKey;
  bucket_ = bucket;
  // The default upload host is copied at this call, so SetHosts must come first to take effect.
  uploadHost_ = uploadHost.empty() ? hosts_.defaultUploadHost : uploadHost;
}

void StorageClient::SetHosts(const StorageHosts& hosts) {
  hosts_ = hosts;
}

void StorageClient::SetTransport(std::shared_ptr<platform::HttpTransport> transport) {
  transport_ = transport ? std::move(transport) : std::make_shared<platform::HttpTransport>();
}

std::string StorageClient::MakeUrlSafe(const std::string& text) const {
  return pelorin::MakeUrlSafe(text);
}

std::string StorageClient::MakeManagementToken(const std::string& path,
                                               const std::string& body) const {
  // The signed text is path, a newline and body. For a bodiless request it is path followed by
  // "\n".
  return accessKey_ + ":" + pelorin::MakeUrlSafe(HmacSha1Base64(secretKey_, path + "\n" + body));
}

std::string StorageClient::MakeUploadToken(const std::string& key) const {
  JsonValue returnBody;
  returnBody.Set("name", JsonValue::Text("$(fname)")).Set("hash", JsonValue::Text("$(etag)"));
  // The 10-digit seconds text from the set clock, or from the installed one, is parsed back into a
  // number.
  const long long seconds = std::stoll(clock_ ? EpochTimeText(*clock_, true) : EpochTimeText(true));
  JsonValue policy;
  policy.Set("scope", JsonValue::Text(TextToUtf8(key.empty() ? bucket_ : bucket_ + ":" + key)))
      .Set("deadline", JsonValue::Integer(seconds + 3600))
      .Set("returnBody", JsonValue::Text(WriteJson(returnBody)));

  // The service reads the policy as UTF-8, which is what the writer gives: a
  // bucket or key outside ASCII does not go out in our own code page.
  const std::string encodedPolicy = pelorin::MakeUrlSafe(Base64Encode(WriteJson(policy)));
  // The signature covers the URL-safe encoded policy text, not the JSON itself.
  const std::string signature = pelorin::MakeUrlSafe(HmacSha1Base64(secretKey_, encodedPolicy));
  return accessKey_ + ":" + signature + ":" + encodedPolicy;
}

}  // namespace pelorin
