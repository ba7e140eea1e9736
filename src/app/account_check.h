// The account check behind "pelorin config check": asks the storage service
// whether the configured account would let an upload through and, when not,
// says what is wrong in words a user can act on.
//
// Steps, each only when the ones before it passed:
//   1. every setting the check and an upload need is there (access key,
//      secret key, bucket, domain, upload host, list host);
//   2. a signed listing of one key on the list host: the keys are accepted
//      and the bucket belongs to the account;
//   3. a one-byte block on the upload host under an upload token: the upload
//      host answers and takes the token (a block is no object: nothing is
//      stored in the bucket);
//   4. when the listing named a key, a HEAD of its public address: the domain
//      serves this bucket. An empty bucket leaves the domain unchecked, which
//      is said but is no failure.
// The secret key never appears in any text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/config.h"
#include "storage/storage_client.h"

namespace pelorin {

enum class AccountProblem {
  kNone,
  kMissingSettings,   // a setting is empty
  kNoAnswer,          // a host did not answer (refused, unreachable, timed out)
  kKeysRefused,       // the access key or the secret key was refused
  kUnknownBucket,     // no such bucket, or another account's
  kDomainNotServing,  // the domain answers but does not serve the bucket
  kOther,             // any other refusal or an answer not from the service
};

struct AccountCheck {
  AccountProblem problem = AccountProblem::kNone;
  // One line for each step that passed, in order (UTF-8).
  std::vector<std::string> passed;
  // What is wrong (UTF-8, may hold line breaks); empty when problem is kNone.
  std::string message;
};

// Runs the steps above through storage (given the account and hosts of
// config here). Blocks for at most the transport's timeouts of each step.
AccountCheck CheckAccount(const Config& config, StorageClient& storage);

// "pelorin config check": prints the steps that passed on out and the
// problem on err. Returns 0 when an upload would work, 2 when a setting is
// missing, 1 for every other problem.
int RunConfigCheck(const Config& config, std::ostream& out, std::ostream& err);

}  // namespace pelorin
