// The SQLite journal on disk: entries survive the process that wrote them,
// stores do not see each other's entries, the first copy of some bytes
// stays the one they point at, and one run holds the journal at a time
// while the window's runs still use it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "session/relink_services.h"
#include "session/sqlite_journal.h"
#include "support/program_runner.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

JournalEntry Entry(std::string source, std::string address, std::string hash) {
  return {std::move(source), std::move(address), std::move(hash), 10, "k", "20240101000000"};
}

TEST(SqliteJournal, EntriesLastAndStayWithTheirStore) {
  test::TempFolder home("journal");
  const std::string path = home.path() + "/deep/folder/journal.sqlite";
  {
    JournalOpen opened = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
    ASSERT_EQ(opened.state, JournalOpen::State::kOpen) << opened.error;
    EXPECT_TRUE(opened.journal->Record(Entry("http://a/1.png", "http://cdn/1", "h1")));
    // The same bytes under another address keep pointing at the first copy.
    EXPECT_TRUE(opened.journal->Record(Entry("http://b/1.png", "http://cdn/other", "h1")));
  }
  JournalOpen again = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
  ASSERT_EQ(again.state, JournalOpen::State::kOpen) << again.error;
  EXPECT_EQ(again.journal->AddressOf("http://a/1.png"), "http://cdn/1");
  EXPECT_EQ(again.journal->AddressOf("http://b/1.png"), "http://cdn/other");
  EXPECT_EQ(again.journal->AddressOfContent("h1"), "http://cdn/1");
  EXPECT_EQ(again.journal->AddressOf("http://a/2.png"), "");
  again.journal.reset();

  JournalOpen other = SqliteJournal::Open(path, "bucket\nanother-cdn", 0ms);
  ASSERT_EQ(other.state, JournalOpen::State::kOpen) << other.error;
  EXPECT_EQ(other.journal->AddressOf("http://a/1.png"), "") << "another store's copy";
  EXPECT_EQ(other.journal->AddressOfContent("h1"), "");
}

TEST(SqliteJournal, OneRunAtATimeWhileTheWindowStillUsesIt) {
  test::TempFolder home("journal-busy");
  const std::string path = home.path() + "/journal.sqlite";
  JournalOpen run = SqliteJournal::Open(path, "s", 0ms);
  ASSERT_EQ(run.state, JournalOpen::State::kOpen) << run.error;

  const auto started = std::chrono::steady_clock::now();
  JournalOpen second = SqliteJournal::Open(path, "s", 200ms);
  EXPECT_EQ(second.state, JournalOpen::State::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "it waits before giving up";
  EXPECT_EQ(second.journal, nullptr);

  JournalOpen window = SqliteJournal::Open(path, "s", 0ms, SqliteJournal::Access::kShared);
  ASSERT_EQ(window.state, JournalOpen::State::kOpen) << window.error;
  EXPECT_TRUE(window.journal->Record(Entry("http://a/w.png", "http://cdn/w", "hw")));
  EXPECT_EQ(run.journal->AddressOf("http://a/w.png"), "http://cdn/w");

  run.journal.reset();
  EXPECT_EQ(SqliteJournal::Open(path, "s", 0ms).state, JournalOpen::State::kOpen)
      << "the hold ends with the run";
}

TEST(SqliteJournal, FileThatIsNoDatabaseIsToldNotUsed) {
  test::TempFolder home("journal-bad");
  const std::string path = home.path() + "/journal.sqlite";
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
  const Case cases[] = {
      {"data folder first", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/pelorin/journal.sqlite"},
      {"a relative data folder is no data folder",
       {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}},
       "/h/.local/share/pelorin/journal.sqlite"},
      {"a Windows path means nothing here", {{"LOCALAPPDATA", "C:\\Users\\u"}}, ""},
      {"nothing set", {}, ""},
  };
  for (const Case& c : cases) {
    const Environment env = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(DefaultJournalPath(env), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelorin
