// "pelorin relink --in-place PATH...": the pictures of many articles moved
// in one run and each article rewritten in place.
//
// The articles are the files named and the files under the folders named
// (recursively; hidden files and folders skipped) whose names match the
// include globs (by default *.md, *.markdown, *.html, *.htm) and none of the
// exclude globs. The links of all articles are gathered first, so a picture
// linked from many articles moves once; the journal (session/sqlite_journal.h)
// keeps what was moved, so a picture moved by an earlier run, or the same
// bytes under another address, is not moved again. Then each article whose
// links changed is written through a temporary file renamed over it
// (cli/output_file.h), keeping its mode, its encoding (UTF-8 when it is
// valid UTF-8, GB18030 otherwise), its owner and every byte outside the
// rewritten links. An article that cannot be read or written is reported and
// skipped. Only regular files are articles, read without blocking and up to
// a size (--max-size); a symbolic link counts as the file it leads to when
// that lies under a path given; each article is one real path. Temporary
// files that a killed run left beside the articles are removed. A dry run
// changes nothing on disk but the report asked for.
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
