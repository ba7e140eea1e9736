#include "session/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/paths.h"

namespace pelorin {
namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The lock file's descriptor; closing it releases the lock.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~LockFile() { Close(); }
  int fd() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS sources ("
    "  scope TEXT NOT NULL, source TEXT NOT NULL, public TEXT NOT NULL,"
    "  hash TEXT NOT NULL, size INTEGER NOT NULL, time TEXT NOT NULL,"
    "  PRIMARY KEY (scope, source));"
    "CREATE TABLE IF NOT EXISTS contents ("
    "  scope TEXT NOT NULL, hash TEXT NOT NULL, key TEXT NOT NULL, public TEXT NOT NULL,"
    "  size INTEGER NOT NULL, time TEXT NOT NULL,"
    "  PRIMARY KEY (scope, hash));";

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

bool Prepare(sqlite3* db, Statement& s, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  s.reset(raw);
  return rc == SQLITE_OK;
}

constexpr const char kBySource[] = "SELECT public FROM sources WHERE scope = ?1 AND source = ?2";
constexpr const char kByHash[] = "SELECT public FROM contents WHERE scope = ?1 AND hash = ?2";

}  // namespace

struct SqliteJournal::Handles {
  LockFile lock;
  Database db;
  Statement bySource;
  Statement byHash;
  Statement putSource;
  Statement putContent;
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement forgetSources;
  Statement forgetContents;
  Statement forgetAddress;
  Statement forgetAddressContents;
};

JournalOpen SqliteJournal::OpenReadOnly(const std::string& path, const std::string& scope,
                                        std::unique_ptr<Handles> handles) {
  JournalOpen open;
  sqlite3* db = nullptr;
  // No lock file and no WAL files of our own. Without a WAL file no
  // connection is writing (the last one to close removes it) and the file
  // is whole: it is read as unchanging, which makes SQLite create nothing.
  // With one, another run is at work and its WAL files are read as they are.
  std::error_code ec;
  const bool writing = std::filesystem::exists(PathFromUtf8(path + "-wal"), ec);
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += writing ? "?mode=ro" : "?mode=ro&immutable=1";
  const int opened =
      sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  handles->db.reset(db);
  if (opened != SQLITE_OK || !Prepare(db, handles->bySource, kBySource) ||
      !Prepare(db, handles->byHash, kByHash)) {
    open.error = "cannot read " + path + ": " +
                 (handles->db ? sqlite3_errmsg(handles->db.get()) : "out of memory");
    return open;
  }
  sqlite3_busy_timeout(db, 5000);
  open.state = JournalOpen::State::kOpen;
  open.journal.reset(new SqliteJournal(std::move(handles), scope));
  return open;
}

JournalOpen SqliteJournal::Open(const std::string& path, const std::string& scope,
                                std::chrono::milliseconds wait, Access access) {
  JournalOpen open;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = PathFromUtf8(path);
  auto handles = std::make_unique<Handles>();
  if (access == Access::kReadOnly) {
    if (!fs::exists(file, ec)) {
      open.state = JournalOpen::State::kAbsent;
      return open;
    }
    return OpenReadOnly(path, scope, std::move(handles));
  }
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);

  const std::string lockPath = path + ".lock";
  handles->lock = LockFile(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (handles->lock.fd() < 0) {
    open.error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return open;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (access == Access::kOneRun && ::flock(handles->lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      open.error = "cannot lock " + lockPath + ": " + std::strerror(errno);
      return open;
    }
    if (std::chrono::steady_clock::now() >= until) {
      open.state = JournalOpen::State::kBusy;
      open.error = "another run is using the journal " + path;
      return open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  handles->db.reset(db);
  const auto fail = [&](const std::string& what) {
    open.error = what + " " + path + ": " +
                 (handles->db ? sqlite3_errmsg(handles->db.get()) : "out of memory");
    return std::move(open);
  };
  if (opened != SQLITE_OK) return fail("cannot open");
  // SQLite falls back to reading a file it may not write: found now rather
  // than at the first record, after pictures were moved.
  if (sqlite3_db_readonly(db, "main") == 1) {
    open.error = "cannot write " + path + ": it is read-only";
    return open;
  }
  sqlite3_busy_timeout(db, 5000);
  // WAL with full syncs: a record committed survives a power cut.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("cannot use");
  }
  const auto prepare = [&](Statement& s, const char* sql) { return Prepare(db, s, sql); };
  if (!prepare(handles->bySource, kBySource) || !prepare(handles->byHash, kByHash) ||
      !prepare(handles->putSource,
               "INSERT OR REPLACE INTO sources (scope, source, public, hash, size, time) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)") ||
      !prepare(handles->putContent,
               "INSERT OR IGNORE INTO contents (scope, hash, key, public, size, time) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)") ||
      !prepare(handles->begin, "BEGIN IMMEDIATE") || !prepare(handles->commit, "COMMIT") ||
      !prepare(handles->rollback, "ROLLBACK") ||
      !prepare(handles->forgetSources,
               "DELETE FROM sources WHERE scope = ?1 AND (public IN (SELECT public FROM contents "
               "WHERE scope = ?1 AND key = ?2) OR hash IN (SELECT hash FROM contents WHERE "
               "scope = ?1 AND key = ?2))") ||
      !prepare(handles->forgetContents, "DELETE FROM contents WHERE scope = ?1 AND key = ?2") ||
      !prepare(handles->forgetAddress, "DELETE FROM sources WHERE scope = ?1 AND public = ?2") ||
      !prepare(handles->forgetAddressContents,
               "DELETE FROM contents WHERE scope = ?1 AND public = ?2")) {
    return fail("cannot use");
  }
  open.state = JournalOpen::State::kOpen;
  open.journal.reset(new SqliteJournal(std::move(handles), scope));
  return open;
}

SqliteJournal::SqliteJournal(std::unique_ptr<Handles> handles, std::string scope)
    : handles_(std::move(handles)), scope_(std::move(scope)) {}

SqliteJournal::~SqliteJournal() {
  // Statements first, then the database, then the lock.
  if (!handles_) return;
  handles_->bySource.reset();
  handles_->byHash.reset();
  handles_->putSource.reset();
  handles_->putContent.reset();
  handles_->begin.reset();
  handles_->commit.reset();
  handles_->rollback.reset();
  handles_->forgetSources.reset();
  handles_->forgetContents.reset();
  handles_->forgetAddress.reset();
  handles_->forgetAddressContents.reset();
  handles_->db.reset();
}

namespace {

std::string LookUp(sqlite3_stmt* s, const std::string& scope, const std::string& what) {
  sqlite3_reset(s);
  BindText(s, 1, scope);
  BindText(s, 2, what);
  std::string found;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    found.assign(text != nullptr ? text : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_reset(s);
  return found;
}

bool StepDone(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

}  // namespace

std::string SqliteJournal::AddressOf(const std::string& source) {
  return LookUp(handles_->bySource.get(), scope_, source);
}

std::string SqliteJournal::AddressOfContent(const std::string& hash) {
  return LookUp(handles_->byHash.get(), scope_, hash);
}

bool SqliteJournal::Record(const JournalEntry& entry) {
  Handles& h = *handles_;
  const auto bind = [&](sqlite3_stmt* s, const std::string& second, const std::string& third,
                        const std::string& fourth) {
    sqlite3_reset(s);
    BindText(s, 1, scope_);
    BindText(s, 2, second);
    BindText(s, 3, third);
    BindText(s, 4, fourth);
    sqlite3_bind_int64(s, 5, entry.size);
    BindText(s, 6, entry.time);
  };
  bool ok = StepDone(h.begin.get());
  if (ok) {
    bind(h.putSource.get(), entry.source, entry.publicAddress, entry.hash);
    ok = StepDone(h.putSource.get());
  }
  if (ok && !entry.hash.empty()) {
    bind(h.putContent.get(), entry.hash, entry.key, entry.publicAddress);
    ok = StepDone(h.putContent.get());
  }
  if (ok) ok = StepDone(h.commit.get());
  if (!ok) {
    StepDone(h.rollback.get());
    recordFailed_ = true;
  }
  return ok;
}

std::vector<JournalEntry> SqliteJournal::Entries() {
  std::vector<JournalEntry> entries;
  Statement all;
  if (!Prepare(handles_->db.get(), all,
               "SELECT s.source, s.public, s.hash, s.size, s.time, COALESCE(c.key, '') "
               "FROM sources s LEFT JOIN contents c "
               "ON c.scope = s.scope AND c.hash = s.hash AND c.public = s.public "
               "WHERE s.scope = ?1 ORDER BY s.source")) {
    return entries;
  }
  BindText(all.get(), 1, scope_);
  const auto column = [&](int n) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(all.get(), n));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(all.get(), n)));
  };
  while (sqlite3_step(all.get()) == SQLITE_ROW) {
    JournalEntry e;
    e.source = column(0);
    e.publicAddress = column(1);
    e.hash = column(2);
    e.size = sqlite3_column_int64(all.get(), 3);
    e.time = column(4);
    e.key = column(5);
    entries.push_back(std::move(e));
  }
  return entries;
}

int SqliteJournal::Forget(const std::string& key) {
  return Delete(handles_->forgetSources.get(), handles_->forgetContents.get(), key);
}

int SqliteJournal::ForgetAddress(const std::string& publicAddress) {
  return Delete(handles_->forgetAddress.get(), handles_->forgetAddressContents.get(),
                publicAddress);
}

int SqliteJournal::Delete(sqlite3_stmt* sources, sqlite3_stmt* contents, const std::string& what) {
  Handles& h = *handles_;
  if (!h.begin) return -1;  // read-only
  const auto bind = [&](sqlite3_stmt* s) {
    sqlite3_reset(s);
    BindText(s, 1, scope_);
    BindText(s, 2, what);
  };
  bool ok = StepDone(h.begin.get());
  int forgotten = 0;
  if (ok) {
    bind(sources);
    ok = StepDone(sources);
    forgotten = sqlite3_changes(h.db.get());
  }
  if (ok) {
    bind(contents);
    ok = StepDone(contents);
  }
  if (ok) ok = StepDone(h.commit.get());
  if (!ok) StepDone(h.rollback.get());
  return ok ? forgotten : -1;
}

}  // namespace pelorin
