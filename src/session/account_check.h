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

#include "session/config.h"
#include "storage/storage_client.h"

namespace pelorin {

enum class AccountProblem {
  kNone,
  kMissingSettings,   // a setting is empty
  kNoAnswer,          // a host did not answer (refused, unreachable, timed out)
  kKeysRefused,       // the access key or the secret key was refused
  kUnknownBucket,     // no such bucket, or another account's
  kDomainNotServing,  // the domain answers but does not serve the bucket
  kNotTheService,     // a host answered, but not as the storage service does
  kOther,             // any other refusal
};

// The hosts the check asks, by their setting.
enum class AccountHost { kList, kUpload, kDomain };

// Steps that passed.
enum class AccountStep {
  kListed,           // the list host took the keys and knows the bucket
  kBlockTaken,       // the upload host took a block under an upload token
  kDomainServes,     // the domain served an object of the bucket
  kDomainUnchecked,  // the bucket is empty, so the domain could not be tried
};

// What the check found; front ends word it (AccountCheckLines and
// AccountProblemText for the command line, the window its own Chinese).
struct AccountCheck {
  AccountProblem problem = AccountProblem::kNone;
  // The steps that passed, in order.
  std::vector<AccountStep> passed;
  // kMissingSettings: the names of the missing settings (as MissingForRelink
  // gives them).
  std::vector<std::string> missing;
  // Every other problem: the host that failed, as its setting holds it.
  AccountHost where = AccountHost::kList;
  std::string host;
  // The status of its answer (0: none) and the service's own words from it
  // (UTF-8; kKeysRefused and kOther).
  int status = 0;
  std::string serviceWords;
  // kDomainNotServing: the key whose public address was asked for (UTF-8).
  std::string key;
};

// Runs the steps above through storage (given the account and hosts of
// config here). Blocks for at most the transport's timeouts of each step.
AccountCheck CheckAccount(const Config& config, StorageClient& storage);

}  // namespace pelorin
