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
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "run/picture_journal.h"

struct sqlite3_stmt;

namespace pelorin {

class SqliteJournal;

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

 private:
  struct Handles;
  SqliteJournal(std::unique_ptr<Handles> handles, std::string scope);
  int Delete(sqlite3_stmt* sources, sqlite3_stmt* contents, const std::string& what);
  static JournalOpen OpenReadOnly(const std::string& path, const std::string& scope,
                                  std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> handles_;
  std::string scope_;
  bool recordFailed_ = false;
};

}  // namespace pelorin
