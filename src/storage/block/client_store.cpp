// The storage client as an ObjectStore.
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "platform/files.h"
#include "storage/block/storage_client.h"
#include "storage/block/storage_request.h"
#include "util/codepage.h"
#include "util/json_value.h"

namespace pelorin {

Result StorageClient::Put(const std::string& key, std::string_view bytes) {
  return UploadBytes(bytes, key);
}

// With Transfer::kAny a regular file that the upload mode sends as a form goes on to the
// whole-file read below, and anything else goes through Upload. Every other transfer value always
// takes the one-request form path.
Result StorageClient::PutFile(const std::string& path, const std::string& key, Transfer transfer) {
  if (transfer == Transfer::kAny) {
    const platform::FileStatus status = platform::StatusOf(path);
    // A file that cannot be looked at goes the block way, which says why.
    if (status.kind != platform::FileStatus::Kind::kRegular || !SendsAsForm(status.size)) {
      return Upload(path, key);
    }
  }
  std::ifstream file(path, std::ios::binary);
  // The whole file is read into memory before the check. A file that did not open yields empty
  // data, which the is_open test below turns into kLocalFile.
  std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.is_open() || file.bad()) {
    return Result::Fail(ResultCode::kLocalFile, "cannot read " + path);
  }
  // The token is made with no key, so its scope is the whole bucket. FormPost fills the key into
  // the body as given.
  const storage_detail::Reply reply = FormPost(MakeUploadToken(), key, data);
  Result result = storage_detail::Judge(reply, uploadHost_);
  JsonValue json;
  // Only a 200 can reach here as ok. Its body must be JSON other than null, or the result becomes
  // kBadReply with the reply text kept.
  if (result.ok() && (!ParseJson(reply.body, &json) || json.type() == JsonValue::Type::kNull)) {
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
  JsonValue json;
  if (!ParseJson(reply.body, &json) || json.type() == JsonValue::Type::kNull) {
    return storage_detail::BadReply(reply);
  }
  // The page is reset only after the reply parsed, so a failed or unreadable listing leaves the
  // caller's page as it was.
  page = ListPage();
  // A member of another type than expected reads as nothing, an item
  // without a text key as the empty key.
  if (const JsonValue* items = json.Find("items")) {
    for (const JsonValue& item : items->Items()) {
      page.keys.push_back(Utf8ToText(item.FindText("key").value_or("")));
    }
  }
  if (const JsonValue* prefixes = json.Find("commonPrefixes")) {
    for (const JsonValue& prefix : prefixes->Items()) {
      page.commonPrefixes.push_back(Utf8ToText(prefix.AsText()));
    }
  }
  // nextMarker is set only when the reply holds "marker" as text. Otherwise it keeps the value
  // ListPage() gave it.
  if (std::optional<std::string> marker = json.FindText("marker")) {
    page.nextMarker = Utf8ToText(*marker);
  }
  return result;
}

std::string StorageClient::PublicAddress(const std::string& key) const {
  if (publicDomain_.empty()) return "";
  return "http://" + publicDomain_ + "/" + PercentEncode(TextToUtf8(key), "/");
}

}  // namespace pelorin
