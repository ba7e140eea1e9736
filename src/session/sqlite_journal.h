// The program's picture journal: a SQLite file shared by the runs of the
// command line and the window.
//
// The file holds, for each store (bucket and public domain), every source
// address moved with its public address, content hash, size and time, and
// every content hash with its key and public address. It is kept in WAL
// mode and every Record is committed durably before it returns, so a run
// stopped at any moment (Ctrl-C, kill, power cut) loses no picture it had
// stored. One run writes at a time: a run holds the journal's lock file
// (the journal's path + ".lock") from Open until the journal is destroyed;
// the lock goes with the process, however it ends.
//
// It also records the runs that rewrite articles on disk (a whole-site run,
// an undo), so that one can be listed and undone: for each run an id, its
// time, command, backend and bucket, every article it changed with the
// content hash of its bytes before and after and the links it rewrote, and
// every picture it recorded (those it stored under a key of their own are
// the objects it created). Runs belong to the journal's scope. The bytes an
// article had before a run are kept, packed (platform/compression.h), in the
// folder beside the journal named as its path + ".undo", within a limit of
// bytes for all runs together; the oldest runs' texts go first when a newer
// one needs the room. A file made by an earlier version, without the runs,
// gets their tables when opened for writing; nothing in it is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/picture_journal.h"

struct sqlite3_stmt;

namespace pelorin {

class SqliteJournal;

// One run as the journal records it.
struct RunRecord {
  std::int64_t id = 0;
  std::string time;     // when it started: "YYYY-MM-DD HH:MM:SS", local time
  std::string command;  // its command line, UTF-8 (configuration options left out)
  std::string backend;
  std::string bucket;
  bool ofScope = false;     // it belongs to the journal's scope
  std::int64_t undoes = 0;  // the run it undid; 0 when it is no undo
  int articles = 0;         // articles it changed
  int articlesKept = 0;     // of them, those whose bytes before are kept
  int objects = 0;          // objects it created
  int removed = 0;          // objects it removed (an undo)
  bool ended = false;       // false: stopped before its end, or still going
};

// A link a run rewrote: as it was written before and after.
using LinkChange = std::pair<std::string, std::string>;

// One article a run changed.
struct RunArticle {
  std::string path;    // its real path (UTF-8)
  std::string before;  // ContentHash of its bytes before the run
  std::string after;   // and of the bytes the run wrote
  bool kept = false;   // the bytes before are kept (KeptBytes gives them)
  std::vector<LinkChange> links;
};

// What opening a journal gave.
struct JournalOpen {
  enum class State {
    kOpen,    // journal is usable
    kBusy,    // another run held the journal for the whole wait
    kAbsent,  // kReadOnly only: there is no journal file (nothing is known)
    kFailed,  // the file could not be made or read; error says why
  };
  State state = State::kFailed;
  std::unique_ptr<SqliteJournal> journal;
  std::string error;
};

class SqliteJournal final : public PictureJournal {
 public:
  // How a journal is shared.
  enum class Access {
    kOneRun,    // held for one run: no other kOneRun opening succeeds meanwhile
    kShared,    // used alongside a run that holds it (the window's runs of one
                // article): lookups and records still go through SQLite's own
                // locking, one record at a time
    kReadOnly,  // looked at only (a dry run): nothing is created, locked or
                // changed on disk, and Record fails
  };

  // Opens the journal at path (a file-system path), creating it and its
  // folder when missing, for the store named by scope (entries of other
  // scopes are neither seen nor changed). kOneRun: while another run holds
  // the journal, tries again until wait has passed, then gives kBusy. A
  // journal that cannot be written (kOneRun, kShared) is kFailed at once,
  // before any run relies on it. kReadOnly: kAbsent when there is no file.
  static JournalOpen Open(const std::string& path, const std::string& scope,
                          std::chrono::milliseconds wait, Access access = Access::kOneRun);

  ~SqliteJournal() override;
  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

  std::string AddressOf(const std::string& source) override;
  std::string AddressOfContent(const std::string& hash) override;
  bool Record(const JournalEntry& entry) override;

  // Forgets every picture stored under key (the object was removed from
  // the store): a later run moves those pictures again. The number of
  // sources forgotten, or -1 when the journal could not be changed.
  int Forget(const std::string& key);

  // The same for every picture whose copy is at publicAddress.
  int ForgetAddress(const std::string& publicAddress);

  // Every picture recorded for the scope, one entry per source (key set
  // when the source's copy was stored under a key of its own); empty when
  // they cannot be read.
  std::vector<JournalEntry> Entries();

  // True once a Record could not be written.
  bool RecordFailed() const { return recordFailed_; }

  // --- Runs (the journal's scope) ---------------------------------------

  // Records the start of a run of command (UTF-8) on backend and bucket;
  // undoes: the run it undoes, 0 for none. Every Record from now on is also
  // the new run's. Its id (from 1, growing over all scopes), or 0 when it
  // could not be recorded (a read-only journal, a failed write).
  std::int64_t BeginRun(const std::string& command, const std::string& backend,
                        const std::string& bucket, std::int64_t undoes = 0);

  // Records that run ended (it was not stopped part-way). False when it could
  // not be written.
  bool EndRun(std::int64_t run);

  // Records that run is about to write the article at path with bytes after
  // it had bytes before (the hash of each is kept) and links rewritten. The
  // bytes before are kept too when they fit in limit (bytes kept for all
  // runs together) once the texts of older runs are dropped; kept tells
  // whether they were. Durable when it returns true, before the article is
  // written; false (nothing recorded) when it could not be written, or
  // when run recorded path already.
  bool RecordArticle(std::int64_t run, const std::string& path, const std::string& before,
                     const std::string& after, const std::vector<LinkChange>& links,
                     std::int64_t limit, bool& kept);

  // Forgets the article at path of run (it could not be written after all)
  // with its kept bytes. False when it could not be changed.
  bool DropArticle(std::int64_t run, const std::string& path);

  // Records that run removed the object under key, public at publicAddress.
  bool RecordRemoved(std::int64_t run, const std::string& key, const std::string& publicAddress);

  // The runs of the journal's scope, oldest first; empty when there are
  // none or they cannot be read.
  std::vector<RunRecord> Runs();

  // The run with id, of any scope (ofScope tells); nullopt when there is
  // none.
  std::optional<RunRecord> FindRun(std::int64_t id);

  // The articles run changed, in the order it wrote them.
  std::vector<RunArticle> ArticlesOf(std::int64_t run);

  // The bytes the article at path had before run; nullopt when they were
  // not kept (too large for the limit, dropped for newer runs) or the kept
  // file is gone or damaged.
  std::optional<std::string> KeptBytes(std::int64_t run, const std::string& path);

  // The pictures run recorded, in order; those with a key are the objects it
  // created.
  std::vector<JournalEntry> PicturesOf(std::int64_t run);

  // The public addresses of the objects run removed.
  std::vector<std::string> RemovedBy(std::int64_t run);

  // The runs (of any scope) that rewrote a link to publicAddress.
  std::vector<std::int64_t> RunsLinking(const std::string& publicAddress);

  // The sources whose copy the journal knows at publicAddress.
  std::vector<std::string> SourcesAt(const std::string& publicAddress);

  // Bytes kept for undo, over all runs.
  std::int64_t KeptTotal();

 private:
  struct Handles;
  SqliteJournal(std::unique_ptr<Handles> handles, std::string scope, std::string path);
  // Drops the kept texts of runs older than run, oldest first, until room
  // more bytes fit in limit; false when they cannot be made to fit.
  bool MakeRoom(std::int64_t run, std::int64_t room, std::int64_t limit);
  std::string KeptFile(std::int64_t row) const;
  int Delete(sqlite3_stmt* sources, sqlite3_stmt* contents, const std::string& what);
  static JournalOpen OpenReadOnly(const std::string& path, const std::string& scope,
                                  std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> handles_;
  std::string scope_;
  std::string path_;
  std::int64_t run_ = 0;  // the run Record calls belong to
  bool recordFailed_ = false;
};

}  // namespace pelorin
