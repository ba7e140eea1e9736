// "pelorin relink --in-place PATH...": the whole-site run of
// session/site_run.h on the command line, with the journal
// (session/sqlite_journal.h) held for the run, the live progress line on a
// terminal, a line for each kept link and skipped article, a summary and,
// when asked, a JSON report.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "session/config.h"
#include "session/stores.h"

namespace pelorin {

// Whether relink's arguments ask for an in-place run.
bool WantsInPlace(const std::vector<std::string>& args);

// Runs "relink --in-place" with args (args[0] is "relink"); terminal:
// standard error is a terminal (the live progress line is shown only then).
// Returns the exit status: 0 every link was relinked and every article
// written, 1 some link was kept or some article skipped, 2 a usage error or
// a journal that cannot be had (busy, read-only, or not openable), 128 +
// the signal when interrupted (during the transfers nothing is written;
// during the writing the article in hand is finished, the others are left as
// they were, and the summary and report tell which were written). The store is
// config's, made by makeStore.
int RelinkInPlace(const std::vector<std::string>& args, const Config& config, std::ostream& out,
                  std::ostream& err, bool terminal, const StoreMaker& makeStore = MakeObjectStore);

// The help of the in-place run's options.
std::string InPlaceHelp();

}  // namespace pelorin
