#include "app/account_check.h"

#include "app/relink_services.h"
#include "app/storage_commands.h"
#include "http/web_request.h"
#include "script/json_object.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

// The service's own words from an error reply ({"error":"..."}), or the
// reply itself when it is not one.
std::string ServiceWords(const std::string& reply) {
  JsonObject json;
  if (json.Parse(reply) && json.GetValueType("error") == JsonType::kText) {
    return TextToUtf8(json.GetText("error"));
  }
  return TextToUtf8(reply);
}

struct Refusal {
  AccountProblem problem;
  std::string message;
};

// Words for a reply of `status` from the host `role` ("list host", ...) at
// `host`; the status is not 200.
Refusal Refused(const Config& config, const std::string& role, const std::string& host, int status,
                const std::string& reply) {
  if (status == 0) {
    return {AccountProblem::kNoAnswer, "the " + role + " " + host + " does not answer; check the " +
                                           role + " setting and the network"};
  }
  if (status == 401) {
    return {AccountProblem::kKeysRefused,
            "the storage service refused the secret key or the access key (" + role +
                " answered: " + ServiceWords(reply) + "); check both keys of the account"};
  }
  if (status == 631) {
    return {AccountProblem::kUnknownBucket,
            "the bucket \"" + config.bucket +
                "\" is unknown to the storage service, or belongs to another account"};
  }
  return {AccountProblem::kOther, "the " + role + " " + host + " refused the request (status " +
                                      std::to_string(status) + ": " + ServiceWords(reply) + ")"};
}

AccountCheck Failed(AccountCheck check, AccountProblem problem, std::string message) {
  check.problem = problem;
  check.message = std::move(message);
  return check;
}

}  // namespace

AccountCheck CheckAccount(const Config& config, StorageClient& storage) {
  AccountCheck check;
  std::vector<std::string> missing = MissingForRelink(config);
  if (config.listHost.empty()) missing.push_back("list host");
  if (!missing.empty()) {
    return Failed(check, AccountProblem::kMissingSettings, MissingMessage(missing));
  }
  storage.SetHosts(StorageHosts{config.uploadHost, config.manageHost, config.listHost});
  storage.SetAccount(config.accessKey, config.secretKey, config.bucket);

  int status = 0;
  const std::string listing = storage.ListKeys("", 1, "", "", &status);
  if (status != 200) {
    const Refusal r = Refused(config, "list host", config.listHost, status, listing);
    return Failed(check, r.problem, r.message);
  }
  JsonObject json;
  if (!json.Parse(listing) || json.GetValueType("items") != JsonType::kArray) {
    return Failed(check, AccountProblem::kOther,
                  "the list host " + config.listHost +
                      " answered, but not as the storage service does; check the list host");
  }
  check.passed.push_back("list host " + config.listHost + ": the account's keys and the bucket \"" +
                         config.bucket + "\" are accepted");
  const std::string someKey =
      json.GetCount("items") > 0 ? json.GetText("items[0].key") : std::string();

  const std::string block = storage.MakeBlock(1, storage.MakeUploadToken(), "-", &status);
  if (status != 200) {
    const Refusal r = Refused(config, "upload host", config.uploadHost, status, block);
    return Failed(check, r.problem, r.message);
  }
  if (!json.Parse(block) || json.GetText("ctx").empty()) {
    return Failed(check, AccountProblem::kOther,
                  "the upload host " + config.uploadHost +
                      " answered, but not as the storage service does; check the upload host");
  }
  check.passed.push_back("upload host " + config.uploadHost +
                         ": an upload is accepted (nothing was stored)");

  if (someKey.empty()) {
    check.passed.push_back("domain " + config.domain +
                           ": not checked, the bucket holds no object yet");
    return check;
  }
  WebRequestRecord head;
  head.url = AddressToUrl("http://" + config.domain + "/" + someKey);
  head.method = 2;  // HEAD
  WebRequest(head);
  if (head.status == 0) {
    return Failed(check, AccountProblem::kNoAnswer,
                  "the domain " + config.domain + " does not answer; check the domain setting");
  }
  if (head.status != 200) {
    return Failed(check, AccountProblem::kDomainNotServing,
                  "the domain " + config.domain + " does not serve the bucket \"" + config.bucket +
                      "\": " + TextToUtf8(someKey) + " gave status " + std::to_string(head.status) +
                      "; check the domain setting");
  }
  check.passed.push_back("domain " + config.domain + ": serves the bucket's objects");
  return check;
}

int RunConfigCheck(const Config& config, std::ostream& out, std::ostream& err) {
  StorageClient storage;
  const AccountCheck check = CheckAccount(config, storage);
  for (const std::string& line : check.passed) out << line << "\n";
  if (check.problem == AccountProblem::kNone) {
    out << "An upload would work.\n";
    return kExitOk;
  }
  err << "pelorin config check: " << check.message << "\n";
  return check.problem == AccountProblem::kMissingSettings ? kExitUsage : kExitRefused;
}

}  // namespace pelorin
