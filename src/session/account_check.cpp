/*
 * Reports the settings the check needs that are missing, without making a store; only when none
 * are missing does it make the store and return that store's own account check.
 */
#include "session/account_check.h"

namespace pelorin {

AccountCheck CheckAccount(const Config& config, const StoreMaker& makeStore) {
  AccountCheck check;
  check.missing = MissingSettings(config, StoreUse::kCheck);
  if (!check.missing.empty()) {
    check.problem = AccountProblem::kMissingSettings;
    return check;
  }
  return makeStore(config, StoreContext{})->CheckAccount();
}

}  // namespace pelorin
