/*
 * Turns the outcome of CheckAccount into command-line text and an exit status. AccountCheckLines
 * walks the steps that passed, in their order, and words each with the label and value of the host
 * setting that step tested. AccountProblemText words the one problem the check stopped on, naming
 * the setting of the host it stopped at. RunConfigCheck runs the check once, prints each passed
 * step on out, and then prints either the success line on out or the problem on err. The lines
 * shown are therefore exactly the steps that passed before any stop.
 */
#include "cli/config_check.h"

#include "cli/storage_commands.h"
#include "session/messages.h"

namespace pelorin {
namespace {
// The label goes through Tr, so the setting is named in the user's language. Each host has one
// label, whichever step is being worded.
std::string HostSetting(const Config& config, AccountHost where) {
  return Tr(AccountPlaceOf(config, where).label.c_str());
}
}  // namespace

std::vector<std::string> AccountCheckLines(const AccountCheck& check, const Config& config) {
  std::vector<std::string> lines;
  for (const AccountStep step : check.passed) {
    // Maps each step to the host it tested. kListed goes to the list host, and both domain steps
    // go to the domain. Every other step (block, overwrite, left-over object) goes to the upload
    // host.
    const AccountHost where =
        step == AccountStep::kListed ? AccountHost::kList
        : step == AccountStep::kDomainServes || step == AccountStep::kDomainUnchecked
            ? AccountHost::kDomain
            : AccountHost::kUpload;
    const std::string setting = HostSetting(config, where);
    const std::string place = AccountPlaceOf(config, where).value;
    switch (step) {
      case AccountStep::kListed:
        lines.push_back(Fill(Tr("{1} {2}: the account's keys and the bucket \"{3}\" are accepted"),
                             {setting, place, config.bucket}));
        break;
      case AccountStep::kBlockTaken:
        lines.push_back(
            Fill(Tr("{1} {2}: an upload is accepted (nothing was stored)"), {setting, place}));
        break;
      case AccountStep::kDomainServes:
        lines.push_back(Fill(Tr("{1} {2}: serves the bucket's objects"), {setting, place}));
        break;
      case AccountStep::kDomainUnchecked:
        lines.push_back(
            Fill(Tr("{1} {2}: not checked, the bucket holds no object yet"), {setting, place}));
        break;
      case AccountStep::kOverwriteRefused:
        lines.push_back(
            Fill(Tr("{1} {2}: refuses to write over a key that is taken"), {setting, place}));
        break;
      case AccountStep::kOverwriteTaken:
        // Only the exact text "yes" gets the warning that objects may be overwritten. "auto", "no"
        // or any other value gets the note about the extra request per picture.
        if (config.conditionalWrites == "yes") {
          lines.push_back(Fill(Tr("note: {1} {2} writes over a key that is taken even when asked "
                                  "not to (If-None-Match), and conditional_writes = yes trusts "
                                  "it: uploads may write over objects; set conditional_writes = "
                                  "auto or no"),
                               {setting, place}));
        } else {
          lines.push_back(Fill(Tr("note: {1} {2} writes over a key that is taken even when asked "
                                  "not to (If-None-Match), so every upload first asks whether its "
                                  "key is taken, and takes a fresh name when it is (one request "
                                  "more per picture)"),
                               {setting, place}));
        }
        break;
      case AccountStep::kCheckObjectLeft:
        // This line names the left-over key instead of a setting, so the setting and place
        // computed above are not used here.
        lines.push_back(Fill(Tr("note: the check's object {1} could not be removed; delete it "
                                "yourself"),
                             {check.leftKey}));
        break;
    }
  }
  return lines;
}

std::string AccountProblemText(const AccountCheck& check, const Config& config) {
  // The setting comes from check.where, the host the check stopped at. Several texts below name
  // {1} twice, so the label appears in both places.
  const std::string setting = HostSetting(config, check.where);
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
  // Reached only when check.problem holds a value outside the listed cases; no text is returned
  // then.
  return "";
}

int RunConfigCheck(const Config& config, std::ostream& out, std::ostream& err,
                   const StoreMaker& makeStore) {
  // The check runs once, against the store that makeStore builds for config.
  const AccountCheck check = CheckAccount(config, makeStore);
  for (const std::string& line : AccountCheckLines(check, config)) out << line << "\n";
  if (check.problem == AccountProblem::kNone) {
    out << Tr("An upload would work.") << "\n";
    return kExitOk;
  }
  err << "pelorin config check: " << AccountProblemText(check, config) << "\n";
  // A missing setting counts as a usage error (kExitUsage). Every other problem returns
  // kExitRefused, the header's 2 and 1.
  return check.problem == AccountProblem::kMissingSettings ? kExitUsage : kExitRefused;
}

}  // namespace pelorin
