// The SQLite journal on disk: entries survive the process that wrote them,
// stores do not see each other's entries, the first copy of some bytes
// stays the one they point at, and one run holds the journal at a time
// while the window's runs still use it. Runs: what each changed and
// created, the texts kept for undo within their limit, and a journal of the
// first version that gains the runs without losing an entry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "support/program_runner.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// Builds a JournalEntry in which only source, address and hash vary; size 10, key "k" and a
// 14-character time stay fixed, in the order the braced entries at 147 and 163 also use.
JournalEntry Entry(std::string source, std::string address, std::string hash) {
  return {std::move(source), std::move(address), std::move(hash), 10, "k", "20240101000000"};
}

TEST(SqliteJournal, EntriesLastAndStayWithTheirStore) {
  test::TempFolder home("journal");
  // The test does not make the deep/folder part of this path, yet Open is expected to reach kOpen
  // on it.
  const std::string path = home.path() + "/deep/folder/journal.sqlite";
  {
    // The second argument is the store's scope, which separates stores; 0ms means Open does not
    // wait if another run already holds the file.
    JournalOpen opened = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
    ASSERT_EQ(opened.state, JournalOpen::State::kOpen) << opened.error;
    EXPECT_TRUE(opened.journal->Record(Entry("http://a/1.png", "http://cdn/1", "h1")));
    // The same bytes under another address keep pointing at the first copy.
    EXPECT_TRUE(opened.journal->Record(Entry("http://b/1.png", "http://cdn/other", "h1")));
  }
  // The first journal was destroyed at the end of the block above, so every answer here is read
  // back from the file.
  JournalOpen again = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
  ASSERT_EQ(again.state, JournalOpen::State::kOpen) << again.error;
  EXPECT_EQ(again.journal->AddressOf("http://a/1.png"), "http://cdn/1");
  EXPECT_EQ(again.journal->AddressOf("http://b/1.png"), "http://cdn/other");
  EXPECT_EQ(again.journal->AddressOfContent("h1"), "http://cdn/1");
  EXPECT_EQ(again.journal->AddressOf("http://a/2.png"), "");
  // Releasing the journal ends this run's hold, so the next exclusive Open is not answered with
  // kBusy.
  again.journal.reset();

  // The scope differs from the one above only after the newline, and none of its entries or
  // contents are seen.
  JournalOpen other = SqliteJournal::Open(path, "bucket\nanother-cdn", 0ms);
  ASSERT_EQ(other.state, JournalOpen::State::kOpen) << other.error;
  EXPECT_EQ(other.journal->AddressOf("http://a/1.png"), "") << "another store's copy";
  EXPECT_EQ(other.journal->AddressOfContent("h1"), "");
}

TEST(SqliteJournal, OneRunAtATimeWhileTheWindowStillUsesIt) {
  test::TempFolder home("journal-busy");
  const std::string path = home.path() + "/journal.sqlite";
  // With no fourth argument the open is a run's exclusive hold, kept until this JournalOpen's
  // journal is released at 70.
  JournalOpen run = SqliteJournal::Open(path, "s", 0ms);
  ASSERT_EQ(run.state, JournalOpen::State::kOpen) << run.error;

  const auto started = std::chrono::steady_clock::now();
  // A second exclusive open waits its full 200ms, then reports kBusy and hands back no journal.
  JournalOpen second = SqliteJournal::Open(path, "s", 200ms);
  EXPECT_EQ(second.state, JournalOpen::State::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "it waits before giving up";
  EXPECT_EQ(second.journal, nullptr);

  // A kShared open gets in while the run holds the file, and what it records is visible to the run
  // at once (68).
  JournalOpen window = SqliteJournal::Open(path, "s", 0ms, SqliteJournal::Access::kShared);
  ASSERT_EQ(window.state, JournalOpen::State::kOpen) << window.error;
  EXPECT_TRUE(window.journal->Record(Entry("http://a/w.png", "http://cdn/w", "hw")));
  EXPECT_EQ(run.journal->AddressOf("http://a/w.png"), "http://cdn/w");

  run.journal.reset();
  // The JournalOpen here is a temporary, so its hold ends with this statement.
  EXPECT_EQ(SqliteJournal::Open(path, "s", 0ms).state, JournalOpen::State::kOpen)
      << "the hold ends with the run";
}

TEST(SqliteJournal, FileThatIsNoDatabaseIsToldNotUsed) {
  test::TempFolder home("journal-bad");
  const std::string path = home.path() + "/journal.sqlite";
  // 4096 'x' bytes make a file of the journal's name that SQLite cannot read as a database; Open
  // must report it by path and must not replace it.
  test::WriteFileBytes(path, std::string(4096, 'x'));
  JournalOpen opened = SqliteJournal::Open(path, "s", 0ms);
  EXPECT_EQ(opened.state, JournalOpen::State::kFailed);
  EXPECT_NE(opened.error.find(path), std::string::npos) << opened.error;
  EXPECT_EQ(test::ReadFileBytes(path), std::string(4096, 'x')) << "left as it was";
}

TEST(SqliteJournal, UsualPlaceTakesOnlyAbsolutePaths) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // An absolute XDG_DATA_HOME wins; a relative one is ignored in favour of HOME/.local/share; with
  // neither usable the answer is an empty path rather than a guess.
  const Case cases[] = {
      {"data folder first", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/pelorin/journal.sqlite"},
      {"a relative data folder is no data folder",
       {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}},
       "/h/.local/share/pelorin/journal.sqlite"},
      {"a Windows path means nothing here", {{"LOCALAPPDATA", "C:\\Users\\u"}}, ""},
      {"nothing set", {}, ""},
  };
  for (const Case& c : cases) {
    // The Environment answers only from the case's map, so the real process environment cannot
    // change the outcome.
    const Environment env = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(DefaultJournalPath(env), c.expected) << c.name;
  }
}

TEST(SqliteJournal, FirstVersionFileGainsRunsAndKeepsItsEntries) {
  test::TempFolder home("journal-old");
  const std::string path = home.path() + "/journal.sqlite";
  {
    // The file as the first version made it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The first version's schema has only the sources and contents tables, each keyed by scope,
    // and no table for runs.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE sources (scope TEXT NOT NULL, source TEXT NOT NULL,"
                           " public TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL,"
                           " time TEXT NOT NULL, PRIMARY KEY (scope, source));"
                           "CREATE TABLE contents (scope TEXT NOT NULL, hash TEXT NOT NULL,"
                           " key TEXT NOT NULL, public TEXT NOT NULL, size INTEGER NOT NULL,"
                           " time TEXT NOT NULL, PRIMARY KEY (scope, hash));"
                           "INSERT INTO sources VALUES ('s', 'http://a/1.png', 'http://cdn/k1',"
                           " 'h1', 10, '20240101000000');"
                           "INSERT INTO contents VALUES ('s', 'h1', 'k1', 'http://cdn/k1', 10,"
                           " '20240101000000');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    // Only looked at: no runs, and nothing is changed.
    JournalOpen look = SqliteJournal::Open(path, "s", 0ms, SqliteJournal::Access::kReadOnly);
    ASSERT_EQ(look.state, JournalOpen::State::kOpen) << look.error;
    EXPECT_TRUE(look.journal->Runs().empty());
    EXPECT_EQ(look.journal->AddressOf("http://a/1.png"), "http://cdn/k1");
  }
  // The exclusive open adds what runs need to this file, and the entry written by the first
  // version is still found by source, by hash and in Entries.
  JournalOpen opened = SqliteJournal::Open(path, "s", 0ms);
  ASSERT_EQ(opened.state, JournalOpen::State::kOpen) << opened.error;
  SqliteJournal& journal = *opened.journal;
  EXPECT_EQ(journal.AddressOf("http://a/1.png"), "http://cdn/k1");
  EXPECT_EQ(journal.AddressOfContent("h1"), "http://cdn/k1");
  ASSERT_EQ(journal.Entries().size(), 1u);
  EXPECT_EQ(journal.Entries()[0].key, "k1");
  // BeginRun takes the command, backend and bucket; in a file that had no runs, the first run gets
  // id 1.
  const std::int64_t run = journal.BeginRun("pelorin relink --in-place site", "block", "b");
  EXPECT_EQ(run, 1);
  // Recorded while the run is open and under a key of its own, this entry counts as the run's one
  // object.
  EXPECT_TRUE(journal.Record({"http://a/2.png", "http://cdn/k2", "h2", 20, "k2", "t"}));
  ASSERT_EQ(journal.Runs().size(), 1u);
  EXPECT_EQ(journal.Runs()[0].objects, 1);
}

TEST(SqliteJournal, RunRecordsItsArticlesAndObjects) {
  test::TempFolder home("journal-runs");
  const std::string path = home.path() + "/journal.sqlite";
  JournalOpen opened = SqliteJournal::Open(path, "s", 0ms);
  ASSERT_EQ(opened.state, JournalOpen::State::kOpen) << opened.error;
  SqliteJournal& journal = *opened.journal;
  // Recorded before BeginRun, this entry belongs to no run, so it is absent from the counts and
  // pictures checked below.
  EXPECT_TRUE(journal.Record(Entry("http://before/any-run.png", "http://cdn/0", "h0")))
      << "a picture recorded outside any run";
  const std::int64_t run = journal.BeginRun("pelorin relink --in-place 'my site'", "s3", "pics");
  ASSERT_GT(run, 0);
  // One object stored; the same bytes under another address; a copy reused.
  EXPECT_TRUE(journal.Record({"http://a/1.png", "http://cdn/1", "h1", 10, "1.png", "t"}));
  EXPECT_TRUE(journal.Record({"http://b/1.png", "http://cdn/1", "h1", 10, "", "t"}));
  const std::string before = "![](http://a/1.png) ![](http://b/1.png)\n";
  const std::string after = "![](http://cdn/1) ![](http://cdn/1)\n";
  bool kept = false;
  // Arguments: run, article path, text before and after, the links it changed, and a limit of 1 <<
  // 20 = 1048576 bytes for kept texts; kept reports whether the before text was kept for undo.
  EXPECT_TRUE(journal.RecordArticle(
      run, "/site/a.md", before, after,
      {{"http://a/1.png", "http://cdn/1"}, {"http://b/1.png", "http://cdn/1"}}, 1 << 20, kept));
  EXPECT_TRUE(kept);
  EXPECT_FALSE(journal.RecordArticle(run, "/site/a.md", before, after, {}, 1 << 20, kept))
      << "an article is recorded once per run";
  // gone.md is recorded and then dropped, so the run ends with articles 1 and articlesKept 1,
  // counting only a.md.
  EXPECT_TRUE(journal.RecordArticle(run, "/site/gone.md", "x", "y", {}, 1 << 20, kept));
  EXPECT_TRUE(journal.DropArticle(run, "/site/gone.md")) << "its write failed";
  EXPECT_TRUE(journal.EndRun(run));
  // Closing the run's journal here means the read-only open below sees only what reached the file.
  opened.journal.reset();

  JournalOpen again = SqliteJournal::Open(path, "s", 0ms, SqliteJournal::Access::kReadOnly);
  ASSERT_EQ(again.state, JournalOpen::State::kOpen) << again.error;
  const std::vector<RunRecord> runs = again.journal->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, "pelorin relink --in-place 'my site'");
  EXPECT_EQ(runs[0].backend, "s3");
  EXPECT_EQ(runs[0].bucket, "pics");
  EXPECT_EQ(runs[0].articles, 1);
  EXPECT_EQ(runs[0].articlesKept, 1);
  EXPECT_EQ(runs[0].objects, 1) << "only the picture stored under a key of its own";
  EXPECT_TRUE(runs[0].ended);
  // BeginRun takes no time, so the journal stamps the run itself; its stamp is 19 characters,
  // unlike the 14-character times entries carry.
  EXPECT_EQ(runs[0].time.size(), 19u) << runs[0].time;
  const std::vector<RunArticle> articles = again.journal->ArticlesOf(run);
  ASSERT_EQ(articles.size(), 1u);
  EXPECT_EQ(articles[0].path, "/site/a.md");
  // The article row holds hashes of the texts; only KeptBytes gives back the before text itself.
  EXPECT_EQ(articles[0].before, ContentHash(before));
  EXPECT_EQ(articles[0].after, ContentHash(after));
  EXPECT_EQ(articles[0].links.size(), 2u);
  EXPECT_EQ(again.journal->KeptBytes(run, "/site/a.md"), before);
  // Both pictures recorded during the run are listed, the reused copy included, but not the one
  // recorded before it.
  EXPECT_EQ(again.journal->PicturesOf(run).size(), 2u);
  EXPECT_EQ(again.journal->RunsLinking("http://cdn/1"), std::vector<std::int64_t>{run});
  EXPECT_EQ(again.journal->SourcesAt("http://cdn/1").size(), 2u);

  JournalOpen other = SqliteJournal::Open(path, "another", 0ms, SqliteJournal::Access::kReadOnly);
  ASSERT_EQ(other.state, JournalOpen::State::kOpen);
  EXPECT_TRUE(other.journal->Runs().empty()) << "runs belong to their store";
  // FindRun finds the run by id from any store's view, and ofScope tells that it belongs to
  // another store.
  ASSERT_TRUE(other.journal->FindRun(run).has_value());
  EXPECT_FALSE(other.journal->FindRun(run)->ofScope);
}

// Texts of articles, packed: what a limit of bytes keeps.
TEST(SqliteJournal, KeptTextsStayWithinTheLimitOldestRunsFirst) {
  test::TempFolder home("journal-limit");
  const std::string path = home.path() + "/journal.sqlite";
  JournalOpen opened = SqliteJournal::Open(path, "s", 0ms);
  ASSERT_EQ(opened.state, JournalOpen::State::kOpen) << opened.error;
  SqliteJournal& journal = *opened.journal;
  // Texts that do not shrink when packed: their kept sizes are about their own.
  const auto noiseOf = [](size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    return bytes;
  };
  const std::string noise = noiseOf(3000, 1);
  // Two texts of 3001 bytes fit (6002 ≤ 7000); a third would need about 9003, which does not.
  const std::int64_t limit = 7000;
  bool kept = false;
  const std::int64_t first = journal.BeginRun("first", "block", "b");
  ASSERT_TRUE(journal.RecordArticle(first, "/a", noise + "a", "x", {}, limit, kept));
  EXPECT_TRUE(kept);
  ASSERT_TRUE(journal.RecordArticle(first, "/b", noise + "b", "x", {}, limit, kept));
  EXPECT_TRUE(kept);
  // The second run's text needs the room: the first run's texts go, whole.
  const std::int64_t second = journal.BeginRun("second", "block", "b");
  // Adding 3001 bytes to 6002 would pass 7000, so both of the oldest run's texts are removed,
  // though removing one would have made room.
  ASSERT_TRUE(journal.RecordArticle(second, "/a", noise + "c", "x", {}, limit, kept));
  EXPECT_TRUE(kept);
  EXPECT_EQ(journal.KeptBytes(first, "/a"), std::nullopt);
  EXPECT_EQ(journal.KeptBytes(first, "/b"), std::nullopt);
  EXPECT_EQ(journal.KeptBytes(second, "/a"), noise + "c");
  EXPECT_LE(journal.KeptTotal(), limit);
  // Kept texts live as files in the folder named after the journal plus ".undo"; only the second
  // run's /a file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path + ".undo"),
                          std::filesystem::directory_iterator()),
            1)
      << "the dropped texts' files are gone";
  // A text larger than the limit is not kept; the others stay.
  ASSERT_TRUE(journal.RecordArticle(second, "/big", noiseOf(9000, 2), "x", {}, limit, kept));
  EXPECT_FALSE(kept);
  EXPECT_EQ(journal.KeptBytes(second, "/a"), noise + "c");
  // A limit of 0 keeps none; a text that shrinks takes less than its size.
  const std::int64_t third = journal.BeginRun("third", "block", "b");
  // A limit of 0 leaves no room for any text, even four bytes.
  ASSERT_TRUE(journal.RecordArticle(third, "/none", "text", "x", {}, 0, kept));
  EXPECT_FALSE(kept);
  ASSERT_TRUE(
      journal.RecordArticle(third, "/plain", std::string(50000, 'p'), "x", {}, 60000, kept));
  EXPECT_TRUE(kept);
  EXPECT_EQ(journal.KeptBytes(third, "/plain"), std::string(50000, 'p'));
  // The total counts packed sizes: the 3001-byte noise text still kept from the second run and
  // 50000 packed 'p' bytes together take under 5000.
  EXPECT_LT(journal.KeptTotal(), 5000);

  // A damaged kept file gives no bytes rather than wrong ones.
  for (const auto& file : std::filesystem::directory_iterator(path + ".undo")) {
    std::string bytes = test::ReadFileBytes(file.path().string());
    // XOR with 0x55 always changes the byte, so every kept file differs from what was written.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    test::WriteFileBytes(file.path().string(), bytes);
  }
  // KeptBytes detects the altered file and answers with no bytes at all.
  EXPECT_EQ(journal.KeptBytes(second, "/a"), std::nullopt);
  EXPECT_EQ(journal.KeptBytes(third, "/plain"), std::nullopt);
}

}  // namespace
}  // namespace pelorin
