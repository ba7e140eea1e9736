// The picture journal on Windows: SQLite's Windows file layer in WAL mode,
// the run's hold taken with the system's file locks (two openings in one
// process conflict as two processes would), and the usual place of the
// journal when Wine passes the Unix variables through.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "session/relink_services.h"
#include "session/sqlite_journal.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields after the hash are fixed values shared by every entry in these tests.
JournalEntry Entry(std::string source, std::string address, std::string hash) {
  return {std::move(source), std::move(address), std::move(hash), 10, "k", "20240101000000"};
}

class Win32JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id so runs do not collide, and it is cleared both
    // before and after each test.
    root_ =
        fs::temp_directory_path() / ("pelorin-journal-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string PathOf(const std::string& name) const {
    // The deep folder is never created here, so the first Open must succeed even though its parent
    // folders are missing. The UTF-8 bytes are copied into a plain string.
    const std::u8string utf8 = (root_ / "deep" / name).u8string();
    return std::string(utf8.begin(), utf8.end());
  }
  fs::path root_;
};

TEST_F(Win32JournalTest, OneRunHoldsItWhileTheWindowStillRecords) {
  const std::string path = PathOf("journal.sqlite");
  {
    // The first exclusive opening takes the hold without waiting. A second exclusive opening must
    // wait the full 300 ms and then report kBusy.
    JournalOpen run = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
    ASSERT_EQ(run.state, JournalOpen::State::kOpen) << run.error;
    ASSERT_TRUE(run.journal->Record(Entry("http://a/1.png", "http://cdn/1", "h1")));

    const auto started = std::chrono::steady_clock::now();
    JournalOpen second = SqliteJournal::Open(path, "bucket\ncdn", 300ms);
    EXPECT_EQ(second.state, JournalOpen::State::kBusy) << second.error;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "it waits before giving up";

    // A shared opening works alongside the held one. It can read and record, and its write is
    // visible to the holder.
    JournalOpen window =
        SqliteJournal::Open(path, "bucket\ncdn", 0ms, SqliteJournal::Access::kShared);
    ASSERT_EQ(window.state, JournalOpen::State::kOpen) << window.error;
    EXPECT_EQ(window.journal->AddressOf("http://a/1.png"), "http://cdn/1");
    EXPECT_TRUE(window.journal->Record(Entry("http://a/w.png", "http://cdn/w", "hw")));
    EXPECT_EQ(run.journal->AddressOfContent("hw"), "http://cdn/w") << "seen through WAL";
  }
  // Once both openings are gone, a new exclusive opening succeeds and sees entries written through
  // both of them.
  JournalOpen again = SqliteJournal::Open(path, "bucket\ncdn", 0ms);
  ASSERT_EQ(again.state, JournalOpen::State::kOpen)
      << "the hold ends with the run: " << again.error;
  EXPECT_EQ(again.journal->AddressOf("http://a/w.png"), "http://cdn/w");
  EXPECT_EQ(again.journal->AddressOfContent("h1"), "http://cdn/1");
}

TEST(Win32JournalPlaceTest, WindowsPathsWinOverUnixShapedOnes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::string local = "C:\\Users\\u\\AppData\\Local";
  // LOCALAPPDATA wins over XDG_DATA_HOME and HOME when those are Unix-shaped. An XDG_DATA_HOME
  // with a drive is used instead, with forward slashes appended. With neither usable, the result
  // is empty.
  const Case cases[] = {
      {"local application folder", {{"LOCALAPPDATA", local}}, local + "\\pelorin\\journal.sqlite"},
      {"Unix variables passed through by Wine",
       {{"XDG_DATA_HOME", "/home/u/.local/share"}, {"HOME", "/home/u"}, {"LOCALAPPDATA", local}},
       local + "\\pelorin\\journal.sqlite"},
      {"a data folder with a drive",
       {{"XDG_DATA_HOME", "D:\\data"}, {"LOCALAPPDATA", local}},
       "D:\\data/pelorin/journal.sqlite"},
      {"nothing usable", {{"HOME", "/home/u"}}, ""},
  };
  for (const Case& c : cases) {
    // The lookup serves only the names in the case's map and returns nullopt for all others.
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
