// Internal to the storage client: one POST to the service and its reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/web_request.h"
#include "platform/http_transport.h"
#include "storage/block/storage_client.h"
#include "util/result.h"

namespace pelorin {

namespace storage_detail {

struct Reply {
  int status = 0;  // 0 when no reply came
  // Bytes as received; for a redirect (3xx), which is not followed, the
  // service's form of an error instead: {"error":"redirected to LOCATION
  // ..."}, so every caller that shows a refusal names where it pointed.
  std::string body;
  std::string error;  // why no reply came; empty when one did
  platform::TransportError transportError = platform::TransportError::kNone;
};

// What a POST to the service sends: the URL, the header block (lines
// "Name:value" separated by "\r\n") and the body.
struct PostParts {
  std::string url;
  std::string headerBlock;
  std::string body;
};

// A POST made ready to send by a caller that sends it itself: the record
// WebRequest would send and the exchange made of it, whose body views the
// record's bytes (so the object is neither copied nor moved).
struct PreparedPost {
  WebRequestRecord record;
  platform::HttpRequest exchange;
  PreparedPost() = default;
  PreparedPost(const PreparedPost&) = delete;
  PreparedPost& operator=(const PreparedPost&) = delete;
};
// Which deadline of StorageLimits bounds a request.
enum class HostKind { kUpload, kManage };

// Sets on exchange what every request to the service carries: the limits of
// its kind, and no following of redirects.
void Bound(platform::HttpRequest& exchange, const StorageLimits& limits, HostKind kind);

std::unique_ptr<PreparedPost> PreparePost(PostParts parts, const StorageLimits& limits,
                                          HostKind kind);
// The reply that response to post's exchange is (as Post gives it).
Reply ReplyOf(PreparedPost& post, platform::HttpResponse response);

// The requests of the upload steps to uploadHost: make-block of one whole
// block, make-file of fileSize bytes from the block contexts, and the form
// upload of data under key (as the file name too, the key as given, a
// boundary of 10 random letters).
PostParts MakeBlockParts(const std::string& uploadHost, const std::string& token,
                         std::string block);
PostParts MakeFileParts(const std::string& uploadHost, const std::string& token,
                        std::int64_t fileSize, const std::string& key,
                        const std::vector<std::string>& contexts);
PostParts FormParts(const std::string& uploadHost, const std::string& token, const std::string& key,
                    std::string_view data);

// POSTs `body` to url with the header block (lines "Name:value" separated by
// "\r\n") as WebRequest would, on `transport`, bounded as Bound says. `body`
// is moved into the request and handed back unchanged, so a caller can reuse
// its buffer.
Reply Post(const std::shared_ptr<platform::HttpTransport>& transport, const StorageLimits& limits,
           HostKind kind, const std::string& url, const std::string& headerBlock,
           std::string& body);

// The URL-safe Base64 of the UTF-8 bytes of a text (keys in paths).
std::string EncodeKey(const std::string& key);

// What a reply from host says: a transport failure ("no reply from HOST")
// when none came, the service's refusal (its "error" member as the message,
// the reply text kept) for any status but 200, success for 200. The body of
// a 200 reply is not looked at. Messages hold the reply's words only as
// ShowableText makes them (util/text.h): safe to print, a line at most.
Result Judge(const Reply& reply, const std::string& host);

// A 200 reply whose body is not what the request expects.
Result BadReply(const Reply& reply);

}  // namespace storage_detail
}  // namespace pelorin
