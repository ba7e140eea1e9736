// The Windows build has no SQLite: a journal cannot be opened there, and a
// run that needs one says so.
#include "session/sqlite_journal.h"

namespace pelorin {

// Empty: this build holds no database handles.
struct SqliteJournal::Handles {};

// A read-only open reports the journal as absent, with no error. Any other access fails with a
// message naming path. The name, the wait time and the other arguments are ignored.
JournalOpen SqliteJournal::Open(const std::string& path, const std::string&,
                                std::chrono::milliseconds, Access access) {
  JournalOpen open;
  if (access == Access::kReadOnly) {
    open.state = JournalOpen::State::kAbsent;
    return open;
  }
  open.error = "cannot open " + path + ": this build keeps no journal";
  return open;
}

SqliteJournal::SqliteJournal(std::unique_ptr<Handles> handles, std::string scope)
    : handles_(std::move(handles)), scope_(std::move(scope)) {}
SqliteJournal::~SqliteJournal() = default;
// Every lookup finds nothing and every change fails: addresses come back empty, Record returns
// false, and the forgetting and deleting calls return -1.
std::string SqliteJournal::AddressOf(const std::string&) {
  return "";
}
std::string SqliteJournal::AddressOfContent(const std::string&) {
  return "";
}
bool SqliteJournal::Record(const JournalEntry&) {
  return false;
}
int SqliteJournal::Forget(const std::string&) {
  return -1;
}
int SqliteJournal::ForgetAddress(const std::string&) {
  return -1;
}
int SqliteJournal::Delete(sqlite3_stmt*, sqlite3_stmt*, const std::string&) {
  return -1;
}
// Gives a default JournalOpen; the handles passed in are dropped.
JournalOpen SqliteJournal::OpenReadOnly(const std::string&, const std::string&,
                                        std::unique_ptr<Handles>) {
  return {};
}

}  // namespace pelorin
