// A whole-site run: the pictures of many articles moved in one run and each
// article rewritten in place. The command line's "relink --in-place" and the
// windows' dropped files and folders run it; each front end words its
// progress and its result.
//
// The articles are found and read as session/article_files.h says; only
// the pictures of the hosts chosen move. The links of all articles are
// gathered first, so a picture linked from many articles moves once; the
// journal of the run's parts keeps what was moved, so a picture moved by an
// earlier run, or the same bytes under another address, is not moved again.
// Then each article whose links changed is written through a temporary file
// renamed over it (session/output_file.h), keeping its mode, its encoding
// (UTF-8 when it is valid UTF-8, GB18030 otherwise) and every byte outside
// the rewritten links. An article that cannot be read or written is skipped
// with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "article/links.h"
#include "run/host_choice.h"
#include "run/relink.h"
#include "session/article_files.h"
#include "session/config.h"

namespace pelorin {

class SqliteJournal;

struct SiteOptions {
  ArticleTree tree;      // the articles: files and folders (UTF-8), globs, size limit
  HostChoice hosts;      // the hosts whose pictures move; the others' links stay
  bool backup = false;   // keep each original as PATH.orig (or a free .orig.N)
  bool dryRun = false;   // transfer and write nothing; tell what would be done
  bool skipCode = true;  // addresses in Markdown code are no links
  std::string root;      // where paths beginning with "/" start (config.local)
  // The run's command line as the journal's list of runs shows it (UTF-8).
  std::string command;
};

// What became of one article.
struct SiteArticle : Article {
  // kChanged: how many names (hard links) the replaced file had (more than
  // 1: the other names keep the old text), and its backup when one was made.
  int names = 0;
  std::string backup;
  // kSkipped because the user asked to stop before it was written.
  bool interrupted = false;
};

struct SiteResult {
  enum class End {
    kFinished,  // see articles and report
    kQuit,      // the user asked to stop while pictures moved: nothing written
    kNoFolder,  // the picture folder could not be made (report.folder)
  };
  End end = End::kFinished;
  // The public domain of the configured store: links on it are left alone.
  std::string domain;
  std::vector<SiteArticle> articles;
  // The outcome of each distinct link (a dry run: those the journal knows
  // as relinked, the others not run).
  RelinkReport report;
  int changed = 0;             // articles written (a dry run: would be)
  int skipped = 0;             // articles that could not be read or written
  int notWritten = 0;          // articles left alone (state kSkipped, not counted in
                               // skipped): the user asked to stop while they were written
  int keptLinks = 0;           // links left as they were, in all articles
  int picturesMoved = 0;       // pictures stored under a key of their own
  int picturesReused = 0;      // pictures whose address the journal gave
  int picturesToFetch = 0;     // a dry run: pictures a run would move
  int picturesKnown = 0;       // a dry run: pictures the journal knows
  int goneFromStore = 0;       // known to the journal, gone from the store, moved again
  int temporariesRemoved = 0;  // temporary files left by killed runs
  std::int64_t bytesFetched = 0;
  std::int64_t bytesStored = 0;
  // The run's id in the journal (0: not recorded, so it cannot be undone),
  // and how many of the articles it wrote have their bytes before not kept
  // (too large for config.undoLimit): undo turns back only their links.
  std::int64_t run = 0;
  int notKept = 0;

  // The outcome of an article's link (in report); null for a link on the
  // public domain.
  const LinkOutcome* OutcomeOf(const FoundLink& link) const;
  // report.links by fetch address.
  std::map<std::string, std::size_t> byFetchAddress;
};

// What a whole-site run tells while it goes: the transfers' events, and
// first how many articles were found.
class SiteEvents : public RunEvents {
 public:
  virtual void ArticlesFound(int /*count*/) {}
};

// Runs the site run of options over parts with config's public domain
// (links on it are left alone) and jobs. journal, held by the caller for the
// run, is consulted (the copies it knows are first asked for; a gone one is
// moved again) and filled; a dry run only consults it; null: every picture
// is moved. A run that is no dry run is recorded in the journal as a run
// (options.command, config's backend and bucket) before anything moves,
// with the pictures it records and each article before it is written (its
// bytes before kept within config.undoLimit); an article that cannot be
// recorded is not written (skipped with the reason). Every article is read, and checked for
// writing, before anything moves. events.QuitRequested ends the transfers (nothing is written
// then), or the writing after the article in hand. Temporary files that killed runs left beside the
// articles are removed (not by a dry run).
SiteResult RunSite(const SiteOptions& options, const Config& config, RunParts parts,
                   SqliteJournal* journal, SiteEvents& events);

}  // namespace pelorin
