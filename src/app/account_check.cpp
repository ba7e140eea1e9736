/*
 * Checks a configured storage account step by step and turns the result into text. CheckAccount
 * first looks for missing settings. It then lists the bucket on the list host, takes a block on
 * the upload host, and sends a HEAD for one listed key on the domain, stopping at the first
 * failure. Each passed step is appended to check.passed; a failure fills problem, where, host,
 * status and the service's words through Failed. AccountCheckLines and AccountProblemText turn
 * that record into text, and RunConfigCheck prints it and picks the exit code.
 */
#include "app/account_check.h"

#include "app/messages.h"
#include "app/relink_services.h"
#include "app/storage_commands.h"
#include "http/web_request.h"
#include "script/json_object.h"
#include "util/codepage.h"
#include "util/text.h"

namespace pelorin {
namespace {

// The service's own words from an error reply ({"error":"..."}), or the
// reply itself when it is not one; as ShowableText leaves them, since
// whoever answered may not be the service.
std::string ServiceWords(const std::string& reply) {
  // A reply that parses as JSON with a text "error" value gives just that text; any other reply,
  // such as an HTML page or an empty body, is shown whole.
  JsonObject json;
  if (json.Parse(reply) && json.GetValueType("error") == JsonType::kText) {
    return TextToUtf8(ShowableText(json.GetText("error")));
  }
  return TextToUtf8(ShowableText(reply));
}

// Takes check by value and returns it filled, so the steps already pushed to passed stay in the
// result. The reply always goes through ServiceWords, even when it is empty.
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
  // Status 0 means no HTTP status came back at all, so the host counts as not answering. For
  // example, 401 becomes kKeysRefused and 500 falls through to kOther.
  if (status == 0) return AccountProblem::kNoAnswer;
  if (status == 401) return AccountProblem::kKeysRefused;
  if (status == 631) return AccountProblem::kUnknownBucket;
  return AccountProblem::kOther;
}

// The name of a host's setting, in the user's language.
std::string HostSetting(AccountHost where) {
  switch (where) {
    case AccountHost::kList:
      return Tr("list host");
    case AccountHost::kUpload:
      return Tr("upload host");
    case AccountHost::kDomain:
      return Tr("domain");
  }
  // Reached only when where holds a value outside the enumeration.
  return "";
}

}  // namespace

AccountCheck CheckAccount(const Config& config, StorageClient& storage) {
  AccountCheck check;
  // An empty list host is reported together with the names MissingForRelink gives; with any name
  // missing, no request is made and passed stays empty.
  check.missing = MissingForRelink(config);
  if (config.listHost.empty()) check.missing.push_back("list host");
  if (!check.missing.empty()) {
    check.problem = AccountProblem::kMissingSettings;
    return check;
  }
  // Hosts and account must be set on the client before the first request, since every step below
  // goes through it.
  storage.SetHosts(StorageHosts{config.uploadHost, config.manageHost, config.listHost});
  storage.SetAccount(config.accessKey, config.secretKey, config.bucket);

  int status = 0;
  const std::string listing = storage.ListKeys("", 1, "", "", &status);
  // Any status other than 200 stops the check here, and the listing body is kept as the service's
  // words.
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kList, config.listHost, status, listing);
  }
  JsonObject json;
  // A 200 reply whose body is not JSON with an items array came from something other than the
  // storage service; no reply words are kept in that case.
  if (!json.Parse(listing) || json.GetValueType("items") != JsonType::kArray) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kList, config.listHost,
                  status);
  }
  check.passed.push_back(AccountStep::kListed);
  // The first listed key, if there is one, is what the domain step fetches; an empty bucket leaves
  // it empty.
  const std::string someKey =
      json.GetCount("items") > 0 ? json.GetText("items[0].key") : std::string();

  const std::string block = storage.MakeBlock(1, storage.MakeUploadToken(), "-", &status);
  if (status != 200) {
    return Failed(check, ProblemOf(status), AccountHost::kUpload, config.uploadHost, status, block);
  }
  // The same json object is reused for the block reply; a reply without a ctx value counts as not
  // coming from the service.
  if (!json.Parse(block) || json.GetText("ctx").empty()) {
    return Failed(check, AccountProblem::kNotTheService, AccountHost::kUpload, config.uploadHost,
                  status);
  }
  check.passed.push_back(AccountStep::kBlockTaken);

  // With no key to fetch, the domain cannot be tested; this is recorded as a passed step, and the
  // check ends with no problem.
  if (someKey.empty()) {
    check.passed.push_back(AccountStep::kDomainUnchecked);
    return check;
  }
  WebRequestRecord head;
  head.url = AddressToUrl("http://" + config.domain + "/" + someKey);
  head.method = 2;  // HEAD
  WebRequest(head);
  // A HEAD status of 0 means the domain gave no answer at all.
  if (head.status == 0) {
    return Failed(check, AccountProblem::kNoAnswer, AccountHost::kDomain, config.domain);
  }
  if (head.status != 200) {
    // The key is set only for this failure, because its message names the key that was fetched.
    check.key = TextToUtf8(someKey);
    return Failed(check, AccountProblem::kDomainNotServing, AccountHost::kDomain, config.domain,
                  head.status);
  }
  check.passed.push_back(AccountStep::kDomainServes);
  return check;
}

std::vector<std::string> AccountCheckLines(const AccountCheck& check, const Config& config) {
  std::vector<std::string> lines;
  // Only passed steps give lines, in the order CheckAccount pushed them; the failing step gives
  // none, and its text comes from AccountProblemText.
  for (const AccountStep step : check.passed) {
    switch (step) {
      case AccountStep::kListed:
        lines.push_back(Fill(Tr("list host {1}: the account's keys and the bucket \"{2}\" are "
                                "accepted"),
                             {config.listHost, config.bucket}));
        break;
      case AccountStep::kBlockTaken:
        lines.push_back(Fill(Tr("upload host {1}: an upload is accepted (nothing was stored)"),
                             {config.uploadHost}));
        break;
      case AccountStep::kDomainServes:
        lines.push_back(Fill(Tr("domain {1}: serves the bucket's objects"), {config.domain}));
        break;
      case AccountStep::kDomainUnchecked:
        lines.push_back(
            Fill(Tr("domain {1}: not checked, the bucket holds no object yet"), {config.domain}));
        break;
    }
  }
  return lines;
}

std::string AccountProblemText(const AccountCheck& check, const Config& config) {
  // HostSetting is looked up for every problem, though only the host problems put it in their
  // text.
  const std::string setting = HostSetting(check.where);
  switch (check.problem) {
    case AccountProblem::kNone:
      return "";
    case AccountProblem::kMissingSettings:
      return MissingMessage(check.missing);
    case AccountProblem::kNoAnswer:
      return Fill(Tr("the {1} {2} does not answer; check the {1} setting and the network"),
                  {setting, check.host});
    case AccountProblem::kKeysRefused:
      return Fill(Tr("the storage service refused the secret key or the access key ({1} "
                     "answered: {2}); check both keys of the account"),
                  {setting, check.serviceWords});
    case AccountProblem::kUnknownBucket:
      return Fill(Tr("the bucket \"{1}\" is unknown to the storage service, or belongs to "
                     "another account"),
                  {config.bucket});
    case AccountProblem::kDomainNotServing:
      return Fill(Tr("the domain {1} does not serve the bucket \"{2}\": {3} gave status {4}; "
                     "check the domain setting"),
                  {check.host, config.bucket, check.key, std::to_string(check.status)});
    case AccountProblem::kNotTheService:
      return Fill(Tr("the {1} {2} answered, but not as the storage service does; check the {1} "
                     "setting"),
                  {setting, check.host});
    case AccountProblem::kOther:
      return Fill(Tr("the {1} {2} refused the request (status {3}: {4})"),
                  {setting, check.host, std::to_string(check.status), check.serviceWords});
  }
  return "";
}

int RunConfigCheck(const Config& config, std::ostream& out, std::ostream& err) {
  StorageClient storage;
  const AccountCheck check = CheckAccount(config, storage);
  for (const std::string& line : AccountCheckLines(check, config)) out << line << "\n";
  // The passed steps are printed before the verdict in both cases, so a failure still shows how
  // far the check got.
  if (check.problem == AccountProblem::kNone) {
    out << Tr("An upload would work.") << "\n";
    return kExitOk;
  }
  err << "pelorin config check: " << AccountProblemText(check, config) << "\n";
  // Missing settings count as a usage error; every refusal or bad answer from a host gets the
  // separate refused exit code.
  return check.problem == AccountProblem::kMissingSettings ? kExitUsage : kExitRefused;
}

}  // namespace pelorin
