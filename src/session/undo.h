// Undoing a run the journal recorded (session/sqlite_journal.h): every
// article the run changed is put back to its bytes before the run when it
// still has the bytes the run wrote, and, when asked, the objects the run
// created are removed from the store when nothing else uses them. The undo
// is itself recorded as a run (undoing run N), so it can be undone in turn:
// undoing an undo gives the articles back as the run had written them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/article_files.h"
#include "session/sqlite_journal.h"
#include "storage/object_store.h"

namespace pelorin {

struct UndoOptions {
  std::int64_t run = 0;  // the run to undo; 0: the journal scope's last one
  // An article changed since the run gets only the run's links turned back
  // (each address the run wrote replaced by the one it had before).
  bool force = false;
  // Remove the objects the run created that nothing else uses (below).
  bool deleteObjects = false;
  // Tell what would be done; nothing is written, removed or recorded.
  bool dryRun = false;
  std::string command;  // the undo's command line, as the journal records it
  std::int64_t maxBytes = kDefaultMaxArticleBytes;
  std::int64_t undoLimit = 0;  // bytes kept for undo (Config::undoLimit)
  std::string backend;         // the undo's own run: where it is
  std::string bucket;
};

// What became of one article of the run (for a dry run: would become).
struct UndoArticle {
  enum class State {
    kRestored,       // back to its exact bytes before the run
    kLinksBack,      // the run's bytes, but its bytes before were not kept: its
                     // links were turned back, and the result differs from
                     // the bytes before (so it is not byte for byte)
    kForced,         // changed since the run: only its links turned back (force)
    kAlreadyBefore,  // it has its bytes before the run already
    kLeftAlone,      // changed since the run (no force, or no link of the run
                     // left in it)
    kFailed,         // could not be read, recorded or written: why
  };
  std::string path;
  State state = State::kFailed;
  std::string why;  // kFailed: the user's words
  // Links in its restored text to objects that the undone run (an undo)
  // removed: the text points at pictures that are gone.
  int linksToRemoved = 0;
};

// One object the run created, and what became of it.
struct UndoObject {
  enum class State {
    kRemoved,  // removed from the store and forgotten by the journal
    kInUse,    // kept: an article or a journal entry still uses it
    kFailed,   // the store refused: why
  };
  std::string key;
  std::string publicAddress;
  State state = State::kInUse;
  std::string why;
};

struct UndoResult {
  enum class End {
    kDone,         // see articles and objects
    kNoRun,        // the journal's scope has no run (options.run 0) or no run
                   // of that id
    kOtherScope,   // the run is of another store: undone (see undone) only
                   // with that store's configuration
    kNotRecorded,  // the undo could not be recorded as a run: nothing done
  };
  End end = End::kNoRun;
  RunRecord undone;      // the run undone
  std::int64_t run = 0;  // the undo's own run (0 for a dry run)
  std::vector<UndoArticle> articles;
  std::vector<UndoObject> objects;
};

// Undoes a run of journal (held for the undo; read-only for a dry run) as
// options say. An article is read anew: with the bytes the run wrote it is
// written back to its bytes before (kept by the journal, or else its links
// turned back); with its bytes before already it is left; otherwise it is
// left alone, or with options.force its links are turned back. Each is
// recorded in the undo's run before it is written. With deleteObjects, and
// store given, an object the run created is removed only when none of
// these uses it: an article of the run not put back; a link written by
// another run that is in effect (not undone, or whose undo was undone); a
// journal entry for a source the run did not record. Nothing else is ever
// removed.
UndoResult UndoRun(SqliteJournal& journal, const UndoOptions& options, ObjectStore* store);

}  // namespace pelorin
