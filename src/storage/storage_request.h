// Internal to the storage client: one POST to the service and its reply.
#pragma once

#include <memory>
#include <string>

namespace pelorin {

class StorageClient;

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

// One form upload as StorageClient::FormUpload, except that the key goes into
// the body exactly as given: text in it that looks like a blank of the form
// template ("<token>", "<boundary>", ...) is not replaced. For callers that
// must store under exactly that key.
std::string FormUploadKeyAsGiven(const StorageClient& client, const std::string& token,
                                 const std::string& key, const std::string& data, int* status);

// The URL-safe Base64 of the UTF-8 bytes of a text (keys in paths).
std::string EncodeKey(const std::string& key);

// Every occurrence of `from` in text replaced by `to`, byte by byte, left to
// right; inserted text is not searched again.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace storage_detail
}  // namespace pelorin
