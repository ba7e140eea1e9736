// Management requests: deletion and listing.
#include <string>

#include "storage/signing.h"
#include "storage/storage_client.h"
#include "storage/storage_request.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

std::string ManageHeaders(const std::string& host, const std::string& token) {
  // Unlike the upload headers, there is no Content-Length line; the token is the management token
  // made over the request path.
  return "Host:" + host +
         "\r\nContent-Type:application/x-www-form-urlencoded"
         "\r\nAuthorization:  QBox " +
         token;
}

// Percent-encodes every byte outside the unreserved set A-Z a-z 0-9 - _ . ~
std::string QueryValue(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned char so high bytes index kHex correctly: byte 0xC3 becomes "%C3"
  // and a blank becomes "%20".
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string StorageClient::DeleteKey(const std::string& key, int* status) {
  // The entry is "bucket:key" with the key in UTF-8, then Base64 made URL-safe, so the key's own
  // bytes never need escaping in the path.
  const std::string entry = bucket_ + ":" + TextToUtf8(key);
  const std::string path = "/delete/" + pelorin::MakeUrlSafe(Base64Encode(entry));
  const std::string& host = hosts_.manageHost;
  std::string noBody;
  storage_detail::Reply reply = storage_detail::Post(
      transport_, "http://" + host + path, ManageHeaders(host, MakeManagementToken(path)), noBody);
  if (status) *status = reply.status;
  return Utf8ToText(reply.body);
}

std::string StorageClient::ListKeys(const std::string& marker, int limit,
                                    const std::string& prefix, const std::string& delimiter,
                                    int* status) {
  // A zero or negative limit becomes 1000.
  if (limit <= 0) limit = 1000;
  // Every value is percent-encoded, so a prefix with "&", "=", "#", "%" or a
  // blank asks for exactly that prefix; the signature covers the encoded path.
  const std::string path = "/list?bucket=" + QueryValue(TextToUtf8(bucket_)) +
                           "&marker=" + QueryValue(TextToUtf8(marker)) +
                           "&limit=" + std::to_string(limit) +
                           "&prefix=" + QueryValue(TextToUtf8(prefix)) +
                           "&delimiter=" + QueryValue(TextToUtf8(delimiter));
  const std::string& host = hosts_.listHost;
  std::string noBody;
  // The request has an empty body; everything travels in the query of the signed path.
  storage_detail::Reply reply = storage_detail::Post(
      transport_, "http://" + host + path, ManageHeaders(host, MakeManagementToken(path)), noBody);
  if (status) *status = reply.status;
  return Utf8ToText(reply.body);
}

}  // namespace pelorin
