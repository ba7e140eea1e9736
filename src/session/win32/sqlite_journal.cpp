// The Windows build has no SQLite: a journal cannot be opened there, and a
// run that needs one says so.
#include "session/sqlite_journal.h"

namespace pelorin {

struct SqliteJournal::Handles {};

JournalOpen SqliteJournal::Open(const std::string& path, const std::string&,
                                std::chrono::milliseconds, Access) {
  JournalOpen open;
  open.error = "cannot open " + path + ": this build keeps no journal";
  return open;
}

SqliteJournal::SqliteJournal(std::unique_ptr<Handles> handles, std::string scope)
    : handles_(std::move(handles)), scope_(std::move(scope)) {}
SqliteJournal::~SqliteJournal() = default;
std::string SqliteJournal::AddressOf(const std::string&) {
  return "";
}
std::string SqliteJournal::AddressOfContent(const std::string&) {
  return "";
}
bool SqliteJournal::Record(const JournalEntry&) {
  return false;
}

}  // namespace pelorin
