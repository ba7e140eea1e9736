// Internal to the storage client: one POST to the service and its reply.
#pragma once

#include <memory>
#include <string>

namespace pelorin {

namespace platform {
class HttpTransport;
}

namespace storage_detail {

struct Reply {
  int status = 0;      // 0 when no reply came
  std::string body;    // bytes as received
  std::string error;   // why no reply came; empty when one did
};

// POSTs `body` to url with the header block (lines "Name:value" separated by
// "\r\n") through WebRequest on `transport`. `body` is moved into the request
// and handed back unchanged, so a caller can reuse its buffer.
Reply Post(const std::shared_ptr<platform::HttpTransport>& transport, const std::string& url,
           const std::string& headerBlock, std::string& body);

// The URL-safe Base64 of the UTF-8 bytes of a text (keys in paths).
std::string EncodeKey(const std::string& key);

// Every occurrence of `from` in text replaced by `to`, byte by byte, left to
// right; inserted text is not searched again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace storage_detail
}  // namespace pelorin
