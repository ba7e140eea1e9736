/*
 * Keeps, in one SQLite file, which source address was moved to which public address and which
 * content hash was stored under which key, each row tagged with a scope, plus a record of runs
 * with their articles, links, pictures and removed objects. Open takes an flock on PATH.lock (for
 * kOneRun only), switches the file to WAL and creates the schema, then prepares the reusable
 * statements held in Handles. A read-only open prepares only the two lookups, so every writing
 * method sees a null begin statement and fails or returns 0. BeginRun sets run_, and each later
 * Record also writes a run_pictures row for that run. RecordArticle keeps the packed bytes before
 * in PATH.undo, evicting older runs' kept files to stay within a limit.
 */
#include "session/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "platform/clock.h"
#include "platform/compression.h"
#include "session/output_file.h"

namespace pelorin {
namespace {

// sqlite3_close_v2 tolerates statements that are still unfinalized, so the deleter works whatever
// order the handles die in.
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
  // The moved-from object is left at -1, so only one of the two ever closes the descriptor and
  // releases the lock.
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
  // Resetting to -1 makes a second Close, for example the destructor after a move-assign, do
  // nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Run on every writable open; IF NOT EXISTS makes a second run harmless. sources is keyed by
// (scope, source) and contents by (scope, hash). The run_* tables hang off runs.id and carry no
// scope of their own.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS sources ("
    "  scope TEXT NOT NULL, source TEXT NOT NULL, public TEXT NOT NULL,"
    "  hash TEXT NOT NULL, size INTEGER NOT NULL, time TEXT NOT NULL,"
    "  PRIMARY KEY (scope, source));"
    "CREATE TABLE IF NOT EXISTS contents ("
    "  scope TEXT NOT NULL, hash TEXT NOT NULL, key TEXT NOT NULL, public TEXT NOT NULL,"
    "  size INTEGER NOT NULL, time TEXT NOT NULL,"
    "  PRIMARY KEY (scope, hash));"
    // The runs, added in the journal's second version; a file of the first
    // gets them when opened for writing.
    "CREATE TABLE IF NOT EXISTS runs ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, time TEXT NOT NULL,"
    "  command TEXT NOT NULL, backend TEXT NOT NULL, bucket TEXT NOT NULL,"
    "  undoes INTEGER NOT NULL DEFAULT 0, ended INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS run_articles ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, run INTEGER NOT NULL, path TEXT NOT NULL,"
    "  before TEXT NOT NULL, after TEXT NOT NULL, kept INTEGER NOT NULL DEFAULT 0,"
    "  stored INTEGER NOT NULL DEFAULT 0, UNIQUE (run, path));"
    "CREATE TABLE IF NOT EXISTS run_links ("
    "  article INTEGER NOT NULL, run INTEGER NOT NULL, old TEXT NOT NULL, new TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS run_links_new ON run_links (new);"
    "CREATE TABLE IF NOT EXISTS run_pictures ("
    "  run INTEGER NOT NULL, source TEXT NOT NULL, public TEXT NOT NULL, hash TEXT NOT NULL,"
    "  size INTEGER NOT NULL, key TEXT NOT NULL, time TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS run_pictures_run ON run_pictures (run);"
    "CREATE TABLE IF NOT EXISTS run_removed ("
    "  run INTEGER NOT NULL, key TEXT NOT NULL, public TEXT NOT NULL);"
    "PRAGMA user_version = 2;";

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may die right after binding. The
// explicit size keeps embedded NUL bytes.
void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// s is reset even on failure and then holds null; callers use only the return value to tell.
bool Prepare(sqlite3* db, Statement& s, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  s.reset(raw);
  return rc == SQLITE_OK;
}

// Both lookups return only the public address; they are the only statements a read-only journal
// prepares.
constexpr const char kBySource[] = "SELECT public FROM sources WHERE scope = ?1 AND source = ?2";
constexpr const char kByHash[] = "SELECT public FROM contents WHERE scope = ?1 AND hash = ?2";

}  // namespace

// One set per journal. In a read-only journal every statement except bySource and byHash stays
// null, and a null begin is how the writing methods detect read-only.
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
  Statement putRunPicture;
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
  // The -wal file's presence is the test for whether another connection is writing right now.
  const bool writing = std::filesystem::exists(PathFromUtf8(path + "-wal"), ec);
  // Bytes outside the kept set are percent-encoded so URI parsing cannot misread the path. A space
  // (0x20) becomes "%20", and '?' becomes "%3F" instead of starting the query.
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
  // immutable=1 tells SQLite the file cannot change, so it takes no locks and creates no files. It
  // is used only when no writer's WAL exists.
  uri += writing ? "?mode=ro" : "?mode=ro&immutable=1";
  const int opened =
      sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  handles->db.reset(db);
  // handles->db is null only when SQLite could not allocate a connection, hence the "out of
  // memory" text.
  if (opened != SQLITE_OK || !Prepare(db, handles->bySource, kBySource) ||
      !Prepare(db, handles->byHash, kByHash)) {
    open.error = "cannot read " + path + ": " +
                 (handles->db ? sqlite3_errmsg(handles->db.get()) : "out of memory");
    return open;
  }
  // Waits up to 5 seconds for a writer's lock before a step fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  open.state = JournalOpen::State::kOpen;
  open.journal.reset(new SqliteJournal(std::move(handles), scope, path));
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
    // A read-only open of a missing file reports kAbsent and creates nothing, not even the folder.
    if (!fs::exists(file, ec)) {
      open.state = JournalOpen::State::kAbsent;
      return open;
    }
    return OpenReadOnly(path, scope, std::move(handles));
  }
  // Errors are ignored here; a folder that could not be made shows up as the open failure below.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);

  const std::string lockPath = path + ".lock";
  // The lock lives in a separate file so the lock survives whatever SQLite does to its own files.
  // 0600 keeps the file to its owner.
  handles->lock = LockFile(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (handles->lock.fd() < 0) {
    open.error = "cannot open " + lockPath + ": " + std::strerror(errno);
    return open;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  // Only kOneRun takes the lock; other writing access only opens the lock file. The lock is
  // retried every 50 ms until wait runs out. With a zero wait, one failed try gives kBusy at once.
  // EINTR is retried like a held lock.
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
  // Builds the error from SQLite's message, then moves open out as the result.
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
  // putSource replaces, so a source's latest address wins. putContent ignores duplicates, so the
  // first key stored for a hash stays. forgetSources reads contents in its subqueries, so Delete
  // must run it before forgetContents.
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
               "DELETE FROM contents WHERE scope = ?1 AND public = ?2") ||
      !prepare(handles->putRunPicture,
               "INSERT INTO run_pictures (run, source, public, hash, size, key, time) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")) {
    return fail("cannot use");
  }
  open.state = JournalOpen::State::kOpen;
  open.journal.reset(new SqliteJournal(std::move(handles), scope, path));
  return open;
}

SqliteJournal::SqliteJournal(std::unique_ptr<Handles> handles, std::string scope, std::string path)
    : handles_(std::move(handles)), scope_(std::move(scope)), path_(std::move(path)) {}

// Statements must be finalized before the connection closes. The lock file is closed only when
// handles_ itself is destroyed after this body, so no other run can lock while the database is
// still open.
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
  handles_->putRunPicture.reset();
  handles_->db.reset();
}

namespace {

// Resets before binding in case an earlier use left the statement mid-step, and again after, so no
// read stays open between calls. No row gives "", so an empty result means unknown. Example: a
// source never recorded gives "".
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

// Only SQLITE_DONE counts as success; a statement that yields a row is reported as a failure. The
// reset makes the statement reusable.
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

// Writes the source row, then the content row only when the entry has a hash, then a run_pictures
// row only after BeginRun. All three go in one BEGIN IMMEDIATE transaction, so a failure leaves
// none of them. Failure also sets recordFailed_, which nothing here clears.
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
  if (ok && run_ > 0) {
    sqlite3_stmt* s = h.putRunPicture.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, run_);
    BindText(s, 2, entry.source);
    BindText(s, 3, entry.publicAddress);
    BindText(s, 4, entry.hash);
    sqlite3_bind_int64(s, 5, entry.size);
    BindText(s, 6, entry.key);
    BindText(s, 7, entry.time);
    ok = StepDone(s);
  }
  if (ok) ok = StepDone(h.commit.get());
  if (!ok) {
    StepDone(h.rollback.get());
    recordFailed_ = true;
  }
  return ok;
}

// The join matches contents on hash and public address together. A source whose bytes were first
// stored under another address therefore gets an empty key. If the query cannot be prepared, the
// result is an empty list.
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

// Both forget methods return how many sources rows went, or -1 on failure or when read-only.
int SqliteJournal::Forget(const std::string& key) {
  return Delete(handles_->forgetSources.get(), handles_->forgetContents.get(), key);
}

int SqliteJournal::ForgetAddress(const std::string& publicAddress) {
  return Delete(handles_->forgetAddress.get(), handles_->forgetAddressContents.get(),
                publicAddress);
}

// forgotten is read right after the sources step, so deleted contents rows are not counted. Both
// deletes share one transaction, so either both apply or neither does.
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

namespace {

// A statement made for one call: its places bound in order, its rows read.
class Query {
 public:
  // If preparing fails, ok_ is false: every bind does nothing, and Row and Done return false, so
  // callers see a failed query as "no row" or "not done". Places are numbered in call order, so
  // binds must come in ?1, ?2 order.
  Query(sqlite3* db, const char* sql) : ok_(db != nullptr && Prepare(db, s_, sql)) {}
  Query& Text(const std::string& text) {
    if (ok_) BindText(s_.get(), ++bound_, text);
    return *this;
  }
  Query& Number(std::int64_t n) {
    if (ok_) sqlite3_bind_int64(s_.get(), ++bound_, n);
    return *this;
  }
  bool Row() { return ok_ && sqlite3_step(s_.get()) == SQLITE_ROW; }
  bool Done() { return ok_ && sqlite3_step(s_.get()) == SQLITE_DONE; }
  std::string TextAt(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s_.get(), column));
    return std::string(text != nullptr ? text : "",
                       static_cast<size_t>(sqlite3_column_bytes(s_.get(), column)));
  }
  std::int64_t NumberAt(int column) const { return sqlite3_column_int64(s_.get(), column); }

 private:
  Statement s_;
  bool ok_;
  int bound_ = 0;
};

// Local time as "YYYY-MM-DD HH:MM:SS", 19 characters, well inside the 32-byte buffer.
std::string NowText() {
  const platform::LocalTime t = platform::CurrentClock().Now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Ends with a space so a WHERE clause can be appended. The column order is the one RunOf reads by
// index. objects counts only pictures with a non-empty key.
constexpr const char kRunColumns[] =
    "SELECT r.id, r.time, r.command, r.backend, r.bucket, r.scope, r.undoes, r.ended,"
    " (SELECT COUNT(*) FROM run_articles a WHERE a.run = r.id),"
    " (SELECT COUNT(*) FROM run_articles a WHERE a.run = r.id AND a.kept = 1),"
    " (SELECT COUNT(*) FROM run_pictures p WHERE p.run = r.id AND p.key <> ''),"
    " (SELECT COUNT(*) FROM run_removed d WHERE d.run = r.id) FROM runs r ";

// ofScope marks whether the run belongs to this journal's scope, since FindRun can return runs of
// any scope.
RunRecord RunOf(const Query& q, const std::string& scope) {
  RunRecord r;
  r.id = q.NumberAt(0);
  r.time = q.TextAt(1);
  r.command = q.TextAt(2);
  r.backend = q.TextAt(3);
  r.bucket = q.TextAt(4);
  r.ofScope = q.TextAt(5) == scope;
  r.undoes = q.NumberAt(6);
  r.ended = q.NumberAt(7) != 0;
  r.articles = static_cast<int>(q.NumberAt(8));
  r.articlesKept = static_cast<int>(q.NumberAt(9));
  r.objects = static_cast<int>(q.NumberAt(10));
  r.removed = static_cast<int>(q.NumberAt(11));
  return r;
}

}  // namespace

// Returns 0 when read-only or when the insert fails; run_ is then left as it was. On success run_
// is set, so Record tags later pictures with this run. undoes is stored as given.
std::int64_t SqliteJournal::BeginRun(const std::string& command, const std::string& backend,
                                     const std::string& bucket, std::int64_t undoes) {
  if (!handles_->begin) return 0;  // read-only
  Query q(handles_->db.get(),
          "INSERT INTO runs (scope, time, command, backend, bucket, undoes) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  q.Text(scope_).Text(NowText()).Text(command).Text(backend).Text(bucket).Number(undoes);
  if (!q.Done()) return 0;
  run_ = sqlite3_last_insert_rowid(handles_->db.get());
  return run_;
}

// A run that is never ended keeps ended = 0.
bool SqliteJournal::EndRun(std::int64_t run) {
  if (!handles_->begin) return false;
  Query q(handles_->db.get(), "UPDATE runs SET ended = 1 WHERE id = ?1");
  return q.Number(run).Done();
}

// For example, journal "/j/pelorin.db" and row 7 give "/j/pelorin.db.undo/7.z".
std::string SqliteJournal::KeptFile(std::int64_t row) const {
  return path_ + ".undo/" + std::to_string(row) + ".z";
}

// Sums over every run of every scope, because run_articles carries no scope.
std::int64_t SqliteJournal::KeptTotal() {
  Query q(handles_->db.get(), "SELECT COALESCE(SUM(stored), 0) FROM run_articles WHERE kept = 1");
  return q.Row() ? q.NumberAt(0) : 0;
}

// Gives up at once when room alone exceeds limit. Otherwise it drops all kept texts of the oldest
// other run, one run at a time, until they fit. Example: limit 100, 90 kept, room 30 drops runs
// until at most 70 remain. The current run's texts are never dropped. With no other run left, MIN
// gives NULL, read as 0, and the result is false.
bool SqliteJournal::MakeRoom(std::int64_t run, std::int64_t room, std::int64_t limit) {
  if (room > limit) return false;
  std::int64_t total = KeptTotal();
  while (total + room > limit) {
    // The oldest run, other than this one, that has texts kept.
    Query oldest(handles_->db.get(),
                 "SELECT MIN(run) FROM run_articles WHERE kept = 1 AND run <> ?1");
    if (!oldest.Number(run).Row() || oldest.NumberAt(0) == 0) {
      return false;
    }
    const std::int64_t drop = oldest.NumberAt(0);
    std::vector<std::int64_t> rows;
    {
      Query kept(handles_->db.get(), "SELECT id FROM run_articles WHERE run = ?1 AND kept = 1");
      kept.Number(drop);
      while (kept.Row()) rows.push_back(kept.NumberAt(0));
    }
    // The rows first: a file without its row is only space taken.
    Query forget(handles_->db.get(),
                 "UPDATE run_articles SET kept = 0, stored = 0 WHERE run = ?1 AND kept = 1");
    if (!forget.Number(drop).Done()) return false;
    std::error_code ec;
    // Removal errors are ignored; the row already says nothing is kept.
    for (const std::int64_t row : rows) std::filesystem::remove(PathFromUtf8(KeptFile(row)), ec);
    total = KeptTotal();
  }
  return true;
}

// Returns false only when the rows cannot be recorded. Whether the bytes before were also kept
// comes back in kept.
bool SqliteJournal::RecordArticle(std::int64_t run, const std::string& path,
                                  const std::string& before, const std::string& after,
                                  const std::vector<LinkChange>& links, std::int64_t limit,
                                  bool& kept) {
  kept = false;
  Handles& h = *handles_;
  if (!h.begin || run <= 0) return false;
  sqlite3* db = h.db.get();
  bool ok = StepDone(h.begin.get());
  std::int64_t row = 0;
  if (ok) {
    Query q(db, "INSERT INTO run_articles (run, path, before, after) VALUES (?1, ?2, ?3, ?4)");
    // before and after are stored as content hashes, not texts; KeptBytes later checks the
    // unpacked file against before.
    ok = q.Number(run).Text(path).Text(ContentHash(before)).Text(ContentHash(after)).Done();
    row = sqlite3_last_insert_rowid(db);
  }
  // The link rows share the article row's transaction, so an article is never recorded with only
  // some of its links.
  for (size_t i = 0; ok && i < links.size(); ++i) {
    Query q(db, "INSERT INTO run_links (article, run, old, new) VALUES (?1, ?2, ?3, ?4)");
    ok = q.Number(row).Number(run).Text(links[i].first).Text(links[i].second).Done();
  }
  if (ok) ok = StepDone(h.commit.get());
  if (!ok) {
    StepDone(h.rollback.get());
    return false;
  }
  // The bytes before, packed, in a file of their own, when there is room.
  const std::string packed = platform::Pack(before);
  const auto size = static_cast<std::int64_t>(packed.size());
  // A limit of 0 or less never keeps bytes. When no room can be made the article stays recorded
  // but not kept, and the result is still true.
  if (limit <= 0 || !MakeRoom(run, size, limit)) return true;
  std::error_code ec;
  std::filesystem::create_directories(PathFromUtf8(path_ + ".undo"), ec);
  OutputFile file;
  std::string why;
  if (!file.Open(KeptFile(row), why) || !file.Commit(packed, why)) return true;
  // kept becomes true only when the row also says so; a failed write or update leaves it false.
  Query q(db, "UPDATE run_articles SET kept = 1, stored = ?1 WHERE id = ?2");
  kept = q.Number(size).Number(row).Done();
  return true;
}

// An article never recorded counts as dropped (true). Its link rows go before the article row,
// then any kept file, whose removal errors are ignored.
bool SqliteJournal::DropArticle(std::int64_t run, const std::string& path) {
  if (!handles_->begin) return false;
  sqlite3* db = handles_->db.get();
  Query find(db, "SELECT id FROM run_articles WHERE run = ?1 AND path = ?2");
  if (!find.Number(run).Text(path).Row()) return true;
  const std::int64_t row = find.NumberAt(0);
  Query links(db, "DELETE FROM run_links WHERE article = ?1");
  Query article(db, "DELETE FROM run_articles WHERE id = ?1");
  if (!links.Number(row).Done() || !article.Number(row).Done()) return false;
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(KeptFile(row)), ec);
  return true;
}

bool SqliteJournal::RecordRemoved(std::int64_t run, const std::string& key,
                                  const std::string& publicAddress) {
  if (!handles_->begin) return false;
  Query q(handles_->db.get(), "INSERT INTO run_removed (run, key, public) VALUES (?1, ?2, ?3)");
  return q.Number(run).Text(key).Text(publicAddress).Done();
}

std::vector<RunRecord> SqliteJournal::Runs() {
  std::vector<RunRecord> runs;
  Query q(handles_->db.get(),
          (std::string(kRunColumns) + "WHERE r.scope = ?1 ORDER BY r.id").c_str());
  q.Text(scope_);
  while (q.Row()) runs.push_back(RunOf(q, scope_));
  return runs;
}

std::optional<RunRecord> SqliteJournal::FindRun(std::int64_t id) {
  // Unlike Runs, this finds a run of any scope; RunOf marks it through ofScope.
  Query q(handles_->db.get(), (std::string(kRunColumns) + "WHERE r.id = ?1").c_str());
  if (!q.Number(id).Row()) return std::nullopt;
  return RunOf(q, scope_);
}

// The block closes the first query before the per-article link queries run. rows[i] is article i's
// row id.
std::vector<RunArticle> SqliteJournal::ArticlesOf(std::int64_t run) {
  std::vector<RunArticle> articles;
  std::vector<std::int64_t> rows;
  {
    Query q(handles_->db.get(),
            "SELECT id, path, before, after, kept FROM run_articles WHERE run = ?1 ORDER BY id");
    q.Number(run);
    while (q.Row()) {
      RunArticle a;
      rows.push_back(q.NumberAt(0));
      a.path = q.TextAt(1);
      a.before = q.TextAt(2);
      a.after = q.TextAt(3);
      a.kept = q.NumberAt(4) != 0;
      articles.push_back(std::move(a));
    }
  }
  for (size_t i = 0; i < articles.size(); ++i) {
    // Ordered by rowid, which gives the links back in the order RecordArticle inserted them.
    Query q(handles_->db.get(), "SELECT old, new FROM run_links WHERE article = ?1 ORDER BY rowid");
    q.Number(rows[i]);
    while (q.Row()) articles[i].links.emplace_back(q.TextAt(0), q.TextAt(1));
  }
  return articles;
}

// Gives nullopt when the bytes are not kept, the file is missing or cannot be unpacked, or the
// hash no longer matches.
std::optional<std::string> SqliteJournal::KeptBytes(std::int64_t run, const std::string& path) {
  Query q(handles_->db.get(),
          "SELECT id, before FROM run_articles WHERE run = ?1 AND path = ?2 AND kept = 1");
  if (!q.Number(run).Text(path).Row()) return std::nullopt;
  std::ifstream in(PathFromUtf8(KeptFile(q.NumberAt(0))), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::string> bytes = platform::Unpack(packed);
  // Damaged bytes are no bytes: they would not be those of the article.
  if (bytes && ContentHash(*bytes) != q.TextAt(1)) return std::nullopt;
  return bytes;
}

std::vector<JournalEntry> SqliteJournal::PicturesOf(std::int64_t run) {
  std::vector<JournalEntry> pictures;
  // In insertion order, that is, the order Record wrote them during the run.
  Query q(handles_->db.get(),
          "SELECT source, public, hash, size, key, time FROM run_pictures WHERE run = ?1 "
          "ORDER BY rowid");
  q.Number(run);
  while (q.Row()) {
    JournalEntry e;
    e.source = q.TextAt(0);
    e.publicAddress = q.TextAt(1);
    e.hash = q.TextAt(2);
    e.size = q.NumberAt(3);
    e.key = q.TextAt(4);
    e.time = q.TextAt(5);
    pictures.push_back(std::move(e));
  }
  return pictures;
}

std::vector<std::string> SqliteJournal::RemovedBy(std::int64_t run) {
  std::vector<std::string> removed;
  // Gives the removed public addresses in the order they were recorded.
  Query q(handles_->db.get(), "SELECT public FROM run_removed WHERE run = ?1 ORDER BY rowid");
  q.Number(run);
  while (q.Row()) removed.push_back(q.TextAt(0));
  return removed;
}

std::vector<std::int64_t> SqliteJournal::RunsLinking(const std::string& publicAddress) {
  std::vector<std::int64_t> runs;
  // Looks across runs of every scope; the run_links_new index serves this lookup.
  Query q(handles_->db.get(), "SELECT DISTINCT run FROM run_links WHERE new = ?1 ORDER BY run");
  q.Text(publicAddress);
  while (q.Row()) runs.push_back(q.NumberAt(0));
  return runs;
}

std::vector<std::string> SqliteJournal::SourcesAt(const std::string& publicAddress) {
  std::vector<std::string> sources;
  // Unlike the other queries here, this one is limited to this journal's scope; more than one
  // source can share an address.
  Query q(handles_->db.get(), "SELECT source FROM sources WHERE scope = ?1 AND public = ?2");
  q.Text(scope_).Text(publicAddress);
  while (q.Row()) sources.push_back(q.TextAt(0));
  return sources;
}

}  // namespace pelorin
