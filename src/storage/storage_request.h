// Internal to the storage client: one POST to the service and its reply.
#pragma once

#include <memory>
#include <string>

#include "platform/http_transport.h"
#include "util/result.h"

namespace pelorin {

namespace storage_detail {

struct Reply {
  int status = 0;     // 0 when no reply came
  std::string body;   // bytes as received
  std::string error;  // why no reply came; empty when one did
  platform::TransportError transportError = platform::TransportError::kNone;
};

// POSTs `body` to url with the header block (lines "Name:value" separated by
// "\r\n") through WebRequest on `transport`. `body` is moved into the request
// and handed back unchanged, so a caller can reuse its buffer.
Reply Post(const std::shared_ptr<platform::HttpTransport>& transport, const std::string& url,
           const std::string& headerBlock, std::string& body);

// The URL-safe Base64 of the UTF-8 bytes of a text (keys in paths).
std::string EncodeKey(const std::string& key);

// What a reply from host says: a transport failure ("no reply from HOST")
// when none came, the service's refusal (its "error" member as the message,
// the reply text kept) for any status but 200, success for 200. The body of
// a 200 reply is not looked at.
Result Judge(const Reply& reply, const std::string& host);

// A 200 reply whose body is not what the request expects.
Result BadReply(const Reply& reply);

}  // namespace storage_detail
}  // namespace pelorin
