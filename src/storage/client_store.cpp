// The storage client as an ObjectStore.
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "script/json_object.h"
#include "storage/storage_client.h"
#include "storage/storage_request.h"
#include "util/codepage.h"

namespace pelorin {

Result StorageClient::Put(const std::string& key, std::string_view bytes) {
  return UploadBytes(bytes, key);
}

Result StorageClient::PutFile(const std::string& path, const std::string& key, Transfer transfer) {
  // kAny uses the block upload, reading straight from the file. Any other transfer reads the whole
  // file into memory and sends it as a single form POST.
  if (transfer == Transfer::kAny) return Upload(path, key);
  std::ifstream file(path, std::ios::binary);
  // The file is read before the open check; a stream that failed to open yields an empty string,
  // and the check below catches it.
  std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.is_open() || file.bad()) {
    return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
  }
  const storage_detail::Reply reply = FormPost(MakeUploadToken(), key, data);
  Result result = storage_detail::Judge(reply, uploadHost_);
  // A 200 reply must also parse as JSON; otherwise the result becomes BadReply.
  if (result.ok() && !JsonObject().Parse(Utf8ToText(reply.body))) {
    result = storage_detail::BadReply(reply);
  }
  return result;
}

Result StorageClient::Remove(const std::string& key) {
  return storage_detail::Judge(DeletePost(key), hosts_.manageHost);
}

Result StorageClient::List(const ListRequest& request, ListPage& page) {
  const storage_detail::Reply reply =
      ListPost(request.marker, request.limit, request.prefix, request.delimiter);
  Result result = storage_detail::Judge(reply, hosts_.listHost);
  if (!result.ok()) return result;
  JsonObject json;
  if (!json.Parse(Utf8ToText(reply.body))) return storage_detail::BadReply(reply);
  // The page is reset only after a good reply, so a failed call leaves the caller's page
  // untouched.
  page = ListPage();
  const int items = json.GetCount("items");
  for (int i = 0; i < items; ++i) {
    page.keys.push_back(json.GetText("items[" + std::to_string(i) + "].key"));
  }
  const int prefixes = json.GetCount("commonPrefixes");
  for (int i = 0; i < prefixes; ++i) {
    page.commonPrefixes.push_back(json.GetElementText(i, "commonPrefixes"));
  }
  // nextMarker is set only when "marker" is text; a missing or non-text marker leaves it empty,
  // which ListAll reads as the last page.
  if (json.GetValueType("marker") == JsonType::kText) page.nextMarker = json.GetText("marker");
  return result;
}

std::string StorageClient::PublicAddress(const std::string& key) const {
  if (publicDomain_.empty()) return "";
  // "/" stays unencoded so the key's path segments stay separate in the address.
  return "http://" + publicDomain_ + "/" + PercentEncode(TextToUtf8(key), "/");
}

}  // namespace pelorin
