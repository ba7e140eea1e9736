// The journal's runs on the command line:
//
//   pelorin runs [--json] [--journal FILE]
//       Lists the runs of the configured store (backend and bucket) that the
//       journal recorded, oldest first: id, time, articles changed (and of
//       them those whose bytes before are kept), objects created and
//       removed, the command, and whether it undid or was undone by another.
//       --json: one line of JSON per run.
//   pelorin undo [RUN] [--force] [--delete-objects [--yes]] [--dry-run]
//                [--journal FILE]
//       Undoes RUN (the last run of the store by default) as session/undo.h
//       says, telling on standard output what became of each article and
//       object, and a summary on standard error. --delete-objects asks first
//       on a terminal; elsewhere it needs --yes.
//
// Exit status: 0 done (every article put back, every object asked for
// removed or in use); 1 some article left alone or not written, or an object
// the store refused, or the removal declined; 2 a usage or configuration
// error, an unknown run, a run of another store, or a journal that cannot
// be had.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "session/config.h"
#include "session/stores.h"

namespace pelorin {

// Runs "runs" with args (args[0] is "runs").
int RunRuns(const std::vector<std::string>& args, const Config& config, std::ostream& out,
            std::ostream& err);

// Runs "undo" with args (args[0] is "undo"). in is standard input, read for
// the confirmation when inputIsTerminal.
int RunUndo(const std::vector<std::string>& args, const Config& config, std::istream& in,
            std::ostream& out, std::ostream& err, bool inputIsTerminal,
            const StoreMaker& makeStore = MakeObjectStore);

// args as the journal records a run's command: "pelorin" and each argument,
// separated by blanks, an argument holding a blank or a quote in quotes.
std::string CommandText(const std::vector<std::string>& args);

// The help of the two commands.
std::string RunsHelp();

}  // namespace pelorin
