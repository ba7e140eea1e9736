// The account check behind "pelorin config check" and the window's account
// dialog: asks the configured backend whether its account would let an
// upload through and, when not, gives the facts a front end words in terms
// a user can act on (AccountCheck, storage/object_store.h).
//
// First every setting the backend needs for the check is there (its check
// of StoreUse::kCheck: for the block backend the access key, secret key,
// bucket, domain, upload host and list host); then the store's own check
// (ObjectStore::CheckAccount: a listing, a write that stores nothing, a
// public address). The secret key never appears in any text.
#pragma once

#include <string>
#include <vector>

#include "session/config.h"
#include "session/stores.h"
#include "storage/object_store.h"

namespace pelorin {

// Runs the steps above for config, with the store makeStore makes of it
// (only when no setting is missing). Blocks for at most the transport's
// timeouts of each step.
AccountCheck CheckAccount(const Config& config, const StoreMaker& makeStore = MakeObjectStore);

}  // namespace pelorin
