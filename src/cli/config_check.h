// "pelorin config check": the account check (session/account_check.h)
// worded for the command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "session/account_check.h"
#include "session/stores.h"

namespace pelorin {

// The command line's words for the steps that passed, one line each, and for
// the problem (may hold line breaks; empty for kNone), in the user's
// language (session/messages.h), UTF-8.
std::vector<std::string> AccountCheckLines(const AccountCheck& check, const Config& config);
std::string AccountProblemText(const AccountCheck& check, const Config& config);

// "pelorin config check": prints the steps that passed on out and the
// problem on err. Returns 0 when an upload would work, 2 when a setting is
// missing, 1 for every other problem.
// The store is config's, made by makeStore.
int RunConfigCheck(const Config& config, std::ostream& out, std::ostream& err,
                   const StoreMaker& makeStore = MakeObjectStore);

}  // namespace pelorin
