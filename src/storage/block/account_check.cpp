// The block backend's account check (StorageClient::CheckAccount): a listing,
// a one-byte block and a HEAD of a public address, read with the lean JSON
// reader.
#include <optional>
#include <string>
#include <utility>

#include "http/web_request.h"
#include "storage/block/storage_client.h"
#include "util/codepage.h"
#include "util/json_value.h"
#include "util/text.h"

namespace pelorin {
namespace {

// The service's own words from an error reply ({"error":"..."}), or the
// reply itself when it is not one (a text); as ShowableText leaves them,
// since whoever answered may not be the service. UTF-8.
std::string ServiceWords(const std::string& reply) {
  JsonValue json;
  if (ParseJson(TextToUtf8(reply), &json)) {
    if (std::optional<std::string> error = json.FindText("error")) {
      return TextToUtf8(ShowableText(Utf8ToText(*error)));
    }
  }
  return TextToUtf8(ShowableText(reply));
}

AccountCheck Failed(AccountCheck check, AccountProblem problem, AccountHost where, std::string host,
                    int status = 0, const std::string& reply = "") {
  check.problem = problem;
  check.where = where;
  check.host = std::move(host);
  check.status = status;
  check.serviceWords = ServiceWords(reply);
  return check;
}

// The problem a reply of status (not 200) from a host of the service tells.
AccountProblem ProblemOf(int status) {
  if (status == 0) return AccountProblem::kNoAnswer;
  if (status == 401) return AccountProblem::kKeysRefused;
  if (status == 631) return AccountProblem::kUnknownBucket;
  return AccountProblem::kOther;
}

}  // namespace

AccountCheck StorageClient::CheckAccount() {
  AccountCheck check;
  const std::string& listHost = hosts_.listHost;
  int status = 0;
  const std::string listing = ListKeys("", 1, "", "", &status);  // a text
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kList, listHost, status, listing);
  }
  JsonValue json;
  const JsonValue* items = nullptr;
  if (ParseJson(TextToUtf8(listing), &json)) items = json.Find("items");
  if (items == nullptr || items->type() != JsonValue::Type::kArray) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kList, listHost, status);
  }
  check.passed.push_back(AccountStep::kListed);
  std::string someKey;
  if (!items->Items().empty()) {
    someKey = Utf8ToText(items->Items().front().FindText("key").value_or(""));
  }

  const std::string block = MakeBlock(1, MakeUploadToken(), "-", &status);
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kUpload, uploadHost_, status, block);
  }
  if (!ParseJson(block, &json) || json.FindText("ctx").value_or("").empty()) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kUpload, uploadHost_, status);
  }
  check.passed.push_back(AccountStep::kBlockTaken);

  if (someKey.empty()) {
    check.passed.push_back(AccountStep::kDomainUnchecked);
    return check;
  }
  WebRequestRecord head;
  head.url = PublicAddress(someKey);
  head.method = 2;                  // HEAD
  head.requestObject = transport_;  // its proxies and connections
  WebRequest(head);
  if (head.status == 0) {
    return Failed(check, AccountProblem::kNoAnswer, AccountHost::kDomain, publicDomain_);
  }
  if (head.status != 200) {
    check.key = TextToUtf8(someKey);
    return Failed(check, AccountProblem::kDomainNotServing, AccountHost::kDomain, publicDomain_,
                  head.status);
  }
  check.passed.push_back(AccountStep::kDomainServes);
  return check;
}

}  // namespace pelorin
