// Management requests: deletion and listing.
#include <string>

#include "storage/block/signing.h"
#include "storage/block/storage_client.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// Management requests carry no body. The token goes after "QBox " with two blanks following the
// colon, as written here.
std::string ManageHeaders(const std::string& host, const std::string& token) {
  return "Host:" + host +
         "\r\nContent-Type:application/x-www-form-urlencoded"
         "\r\nAuthorization:  QBox " +
         token;
}

}  // namespace

std::string StorageClient::DeleteKey(const std::string& key, int* status) {
  storage_detail::Reply reply = DeletePost(key);
  // status is optional and receives 0 when no reply came.
  if (status) *status = reply.status;
  return Utf8ToText(reply.body);
}

storage_detail::Reply StorageClient::DeletePost(const std::string& key) {
  // bucket ":" key is turned into UTF-8, then standard Base64, then the URL-safe rewrite, which
  // keeps any "=" padding.
  const std::string entry = TextToUtf8(bucket_ + ":" + key);
  const std::string path = "/delete/" + pelorin::MakeUrlSafe(Base64Encode(entry));
  const std::string& host = hosts_.manageHost;
  std::string noBody;
  // The token signs path "\n" with an empty body, matching the empty body sent.
  return storage_detail::Post(transport_, limits_, storage_detail::HostKind::kManage,
                              "http://" + host + path,
                              ManageHeaders(host, MakeManagementToken(path)), noBody);
}

std::string StorageClient::ListKeys(const std::string& marker, int limit, const std::string& prefix,
                                    const std::string& delimiter, int* status) {
  storage_detail::Reply reply = ListPost(marker, limit, prefix, delimiter);
  if (status) *status = reply.status;
  return Utf8ToText(reply.body);
}

storage_detail::Reply StorageClient::ListPost(const std::string& marker, int limit,
                                              const std::string& prefix,
                                              const std::string& delimiter) {
  // Any limit of 0 or less asks for 1000 keys.
  if (limit <= 0) limit = 1000;
  // Every value is percent-encoded, so a prefix with "&", "=", "#", "%" or a
  // blank asks for exactly that prefix; the signature covers the encoded path.
  const std::string path = "/list?bucket=" + PercentEncode(TextToUtf8(bucket_)) +
                           "&marker=" + PercentEncode(TextToUtf8(marker)) +
                           "&limit=" + std::to_string(limit) +
                           "&prefix=" + PercentEncode(TextToUtf8(prefix)) +
                           "&delimiter=" + PercentEncode(TextToUtf8(delimiter));
  const std::string& host = hosts_.listHost;
  std::string noBody;
  // The token signs the whole path including its encoded query, so the query must not change after
  // signing.
  return storage_detail::Post(transport_, limits_, storage_detail::HostKind::kManage,
                              "http://" + host + path,
                              ManageHeaders(host, MakeManagementToken(path)), noBody);
}

}  // namespace pelorin
