#include "session/account_check.h"

#include "article/addresses.h"
#include "http/web_request.h"
#include "script/json_object.h"
#include "session/messages.h"
#include "session/relink_services.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {
namespace {

// The service's own words from an error reply ({"error":"..."}), or the
// reply itself when it is not one; as ShowableText leaves them, since
// whoever answered may not be the service.
std::string ServiceWords(const std::string& reply) {
  JsonObject json;
  if (json.Parse(reply) && json.GetValueType("error") == JsonType::kText) {
    return TextToUtf8(ShowableText(json.GetText("error")));
  }
  return TextToUtf8(ShowableText(reply));
}

AccountCheck Failed(AccountCheck check, AccountProblem problem, AccountHost where, std::string host,
                    int status = 0, std::string reply = "") {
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

// The name of a host's setting, in the user's language.

}  // namespace

AccountCheck CheckAccount(const Config& config, StorageClient& storage) {
  AccountCheck check;
  check.missing = MissingForRelink(config);
  if (config.listHost.empty()) check.missing.push_back("list host");
  if (!check.missing.empty()) {
    check.problem = AccountProblem::kMissingSettings;
    return check;
  }
  storage.SetHosts(StorageHosts{config.uploadHost, config.manageHost, config.listHost});
  storage.SetAccount(config.accessKey, config.secretKey, config.bucket);

  int status = 0;
  const std::string listing = storage.ListKeys("", 1, "", "", &status);
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kList, config.listHost, status, listing);
  }
  JsonObject json;
  if (!json.Parse(listing) || json.GetValueType("items") != JsonType::kArray) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kList, config.listHost,
                  status);
  }
  check.passed.push_back(AccountStep::kListed);
  const std::string someKey =
      json.GetCount("items") > 0 ? json.GetText("items[0].key") : std::string();

  const std::string block = storage.MakeBlock(1, storage.MakeUploadToken(), "-", &status);
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kUpload, config.uploadHost, status, block);
  }
  if (!json.Parse(block) || json.GetText("ctx").empty()) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kUpload, config.uploadHost,
                  status);
  }
  check.passed.push_back(AccountStep::kBlockTaken);

  if (someKey.empty()) {
    check.passed.push_back(AccountStep::kDomainUnchecked);
    return check;
  }
  WebRequestRecord head;
  head.url = AddressToUrl("http://" + config.domain + "/" + someKey);
  head.method = 2;  // HEAD
  WebRequest(head);
  if (head.status == 0) {
    return Failed(check, AccountProblem::kNoAnswer, AccountHost::kDomain, config.domain);
  }
  if (head.status != 200) {
    check.key = TextToUtf8(someKey);
    return Failed(check, AccountProblem::kDomainNotServing, AccountHost::kDomain, config.domain,
                  head.status);
  }
  check.passed.push_back(AccountStep::kDomainServes);
  return check;
}

}  // namespace pelorin
