// `pelorin relink --in-place` over a folder of articles, against the storage
// emulator and the picture site: every article rewritten byte for byte
// except its links (UTF-8 and GB18030 alike), read-only and unreadable
// articles skipped and reported, each distinct picture stored once, a second
// run that moves nothing, a journal held by another run, and a run killed in
// the middle that ends, once started again, exactly as an uninterrupted one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run/picture_kind.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Path of the unshare tool. ReadOnlyJournalIsRefusedBeforeAnyTransfer runs a shell through it so
// that the shell is root in a user and mount namespace of its own, where it can mount tmpfs and
// remount it read-only without touching the host's mounts.
constexpr const char* kUnshare = "/usr/bin/unshare";

// Bytes of picture n: the same eight-byte header, a text naming n, then 100 + n copies of the
// letter 'a' + n % 26. For n = 3 that is 103 'd's. Every n from 1 to 8 therefore gets its own
// length and its own content, and Public(n) depends only on these bytes.
std::string Picture(int n) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "site picture " + std::to_string(n) +
         std::string(static_cast<size_t>(100 + n), static_cast<char>('a' + n % 26));
}

// Returns the permission bits, including setuid, setgid and sticky through the 07777 mask, or -1
// when stat fails. A missing file therefore never equals a mode such as 0640. stat follows
// symbolic links, so a link reports its target's mode.
int ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Fixture shared by every test below. SetUp fills the picture site, and the helpers bind this
// test's servers to the shared free functions from support/servers.h.
class SiteRun : public ::testing::Test {
 protected:
  // The servers object is process-wide and shared with other tests, so it is reset before this
  // test's pictures are added.
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    // Pictures p1 to p8. KilledInTheMiddle links all eight, while other tests use only a few.
    for (int n = 1; n <= 8; ++n) {
      ASSERT_TRUE(AddPicture(*servers_, "p" + std::to_string(n) + ".png", Picture(n)));
    }
    // The same bytes as p1 under another name.
    ASSERT_TRUE(AddPicture(*servers_, "copy-of-p1.png", Picture(1)));
  }

  // The address an article links to before a run, which is on the picture site.
  std::string Site(int n) const {
    return servers_->PictureBase() + "/p" + std::to_string(n) + ".png";
  }
  // The address a link must end at after a run with --keys content. It is the download domain
  // followed by the key computed from the picture's bytes, so two names holding equal bytes, like
  // p1.png and copy-of-p1.png, give one address.
  std::string Public(int n) const {
    return "http://" + servers_->DownloadDomain() + "/" + PngContentKey(Picture(n));
  }

  // Environment for runs rooted at home. The later checks on home + "/data" and home +
  // "/data/pelorin" show the default journal lands under it, so each TempFolder gets a journal of
  // its own.
  std::map<std::string, std::string> Environment(const std::string& home) const {
    return ProgramHomeEnvironment(*servers_, home);
  }

  // Requests the named server ("upload" or "pictures") logged whose target starts with prefix. A
  // prefix of "/" is used to mean any request at all.
  int Count(const std::string& server, const std::string& prefix) const {
    return CountRequests(*servers_, server, prefix);
  }
  // Body served at a public address. A missing object gives the text "(status 404)", as
  // PictureRemovedFromTheStoreIsMovedAgain compares.
  std::string FetchPublic(const std::string& address) const {
    return pelorin::test::FetchPublic(*servers_, address);
  }

  // Set in SetUp from Servers::Get. It points at the shared servers object, which the fixture does
  // not own.
  EmulatorProcess* servers_ = nullptr;
};

// "\xD6\xD0\xCE\xC4" is 中文 in GB18030; such a file is no UTF-8.
constexpr char kGbHeading[] = "# \xD6\xD0\xCE\xC4\n";

// One folder of mixed files run with content keys and backups, then run again to show that the
// journal alone answers the second time.
TEST_F(SiteRun, RewritesEveryArticleInPlaceAndMovesEachPictureOnce) {
  TempFolder home("site-run");
  const std::string site = home.path() + "/site";
  // The .git folder holds x.md, an article by its name, to check that hidden folders are not
  // walked.
  fs::create_directories(site + "/posts/2024");
  fs::create_directories(site + "/.git");
  const std::string a = site + "/index.md";
  const std::string b = site + "/posts/2024/b.html";
  const std::string gb = site + "/posts/gb.markdown";
  const std::string ro = site + "/posts/read-only.md";
  const std::string txt = site + "/notes.txt";
  const std::string hidden = site + "/.git/x.md";
  // Site(1) appears twice and Site(2) carries a title in quotes. Both p1 links must become the
  // same Public(1), and the title must survive untouched.
  const std::string aText = "# 首页\n![一](" + Site(1) + ") and ![二](" + Site(2) +
                            " \"标题\")\nagain ![](" + Site(1) + ")\n";
  // HTML with double- and single-quoted src. copy-of-p1.png has p1's bytes, so it must map to
  // Public(1). The /_/404 address is answered with 404 (the report below says "download failed:
  // HTTP 404"), so that link is kept as written.
  const std::string bText = "<p>共享 <img src=\"" + Site(2) + "\"> <img src='" +
                            servers_->PictureBase() + "/copy-of-p1.png'> <img src=\"" +
                            servers_->PictureBase() + "/_/404\"></p>\n";
  // A GB18030 heading plus two more GB18030 bytes after the link. None of it is valid UTF-8, yet
  // all of it must come back unchanged around the rewritten link.
  const std::string gbText = std::string(kGbHeading) + "![](" + Site(3) + ")\xD6\xD0\n";
  // This article is made read-only below. Its picture p4 must never even be downloaded.
  const std::string roText = "![](" + Site(4) + ")\n";
  // The same text is written to notes.txt and to the hidden .git/x.md. Neither may change, each
  // for its own reason.
  const std::string txtText = "![](" + Site(5) + ")\n";
  WriteFileBytes(a, aText);
  WriteFileBytes(b, bText);
  WriteFileBytes(gb, gbText);
  WriteFileBytes(ro, roText);
  WriteFileBytes(txt, txtText);
  WriteFileBytes(hidden, txtText);
  ::chmod(a.c_str(), 0640);
  ::chmod(ro.c_str(), 0444);
  // A link to a file that cannot be read: reported, the rest goes on.
  fs::create_symlink(site + "/missing.md", site + "/dangling.md");
  // The same env and args serve both runs, so the second run sees the first run's journal.
  const auto env = Environment(home.path());
  // "--keys content" yields the Public(n) addresses, "--backup" keeps a .orig copy, and "--report"
  // writes the JSON read below.
  const std::vector<std::string> args = {
      "relink",  "--in-place", site,       "--keys",
      "content", "--backup",   "--report", home.path() + "/r.json"};

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, args, env);

  EXPECT_EQ(r.exitCode, 1) << r.err;  // a kept link, skipped articles
  // Both p1 links now point at the one public copy, and the title "标题" after the second link is
  // kept.
  EXPECT_EQ(ReadFileBytes(a), "# 首页\n![一](" + Public(1) + ") and ![二](" + Public(2) +
                                  " \"标题\")\nagain ![](" + Public(1) + ")\n");
  EXPECT_EQ(ReadFileBytes(b), "<p>共享 <img src=\"" + Public(2) + "\"> <img src='" + Public(1) +
                                  "'> <img src=\"" + servers_->PictureBase() + "/_/404\"></p>\n")
      << "the same bytes under another address point at the one copy";
  EXPECT_EQ(ReadFileBytes(gb), std::string(kGbHeading) + "![](" + Public(3) + ")\xD6\xD0\n")
      << "a GB18030 article keeps every byte outside its links";
  EXPECT_EQ(ModeOf(a), 0640) << "the mode is kept";
  // The backup holds the text from before the run and keeps the article's 0640 mode.
  EXPECT_EQ(ReadFileBytes(a + ".orig"), aText);
  EXPECT_EQ(ModeOf(a + ".orig"), 0640);
  EXPECT_EQ(ReadFileBytes(ro), roText);
  EXPECT_EQ(ModeOf(ro), 0444);
  EXPECT_EQ(ReadFileBytes(txt), txtText) << "not an article by its name";
  EXPECT_EQ(ReadFileBytes(hidden), txtText) << "hidden folders are left alone";
  EXPECT_THAT(r.err, HasSubstr("skipped " + ro + ": it is read-only"));
  EXPECT_THAT(r.err, HasSubstr("skipped " + site + "/dangling.md: cannot read it"));
  // Three pictures moved: p1, p2 and p3. copy-of-p1 is reused by content, p4 sits in the read-only
  // article, and p5 sits in a .txt file.
  EXPECT_THAT(r.err, HasSubstr("pictures moved: 3 ("));
  EXPECT_EQ(Count("upload", "/mkfile/"), 3) << "p1, p2 and p3, each once";
  EXPECT_EQ(Count("pictures", "/p4.png"), 0) << "the read-only article's pictures stay";
  // Each stored object must serve exactly its picture's bytes.
  for (int n : {1, 2, 3}) EXPECT_EQ(FetchPublic(Public(n)), Picture(n)) << n;
  const std::string report = ReadFileBytes(home.path() + "/r.json");
  // The substring checks rely on the report writing "path" directly before "state" for each
  // article.
  EXPECT_THAT(report, HasSubstr("\"path\":\"" + b + "\",\"state\":\"changed\""));
  EXPECT_THAT(report, HasSubstr("\"path\":\"" + ro +
                                "\",\"state\":\"skipped\",\"reason\":\"it is read-only\""));
  EXPECT_THAT(report, HasSubstr("\"encoding\":\"gb18030\""));
  // The 404 link appears as kept with the download error as its reason, which is one source of
  // exit code 1.
  EXPECT_THAT(report, HasSubstr("\"state\":\"kept\",\"reason\":\"download failed: HTTP 404\""));
  // copy-of-p1 is recorded as reused by content rather than uploaded again.
  EXPECT_THAT(report, HasSubstr("\"reused\":\"content\""));

  // The same batch again moves nothing: not one download, not one upload.
  servers_->ClearRequests();
  // The rewritten text is saved so the second run can be shown to leave it exactly as is.
  const std::string aAfter = ReadFileBytes(a);
  // Same args, so the read-only skip and the 404 kept link give exit 1 again. The journal knows p1
  // to p3, so nothing is downloaded or uploaded.
  ProgramResult again = RunProgram(PELORIN_PROGRAM_PATH, args, env);
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_EQ(Count("upload", "/"), 0);
  EXPECT_EQ(Count("pictures", "/p"), 0);
  EXPECT_EQ(ReadFileBytes(a), aAfter);
  EXPECT_EQ(ReadFileBytes(a + ".orig"), aText) << "the older original is kept";
  EXPECT_THAT(again.err, HasSubstr("pictures moved: 0 ("));
}

TEST_F(SiteRun, DryRunTellsWhatWouldMoveAndChangesNothing) {
  TempFolder home("site-dry");
  const std::string article = home.path() + "/a.md";
  // Three links to two distinct pictures. The summary below counts pictures to move by distinct
  // address, which gives 2 and not 3.
  const std::string text = "![](" + Site(1) + ") ![](" + Site(2) + ") ![](" + Site(1) + ")\n";
  WriteFileBytes(article, text);
  const auto env = Environment(home.path());

  ProgramResult r = RunProgram(
      PELORIN_PROGRAM_PATH,
      {"relink", "--in-place", article, "--dry-run", "--report", home.path() + "/r.json"}, env);

  // A dry run with nothing kept or skipped exits 0.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("would change: 1; pictures to move: 2, already in the journal: 0"));
  EXPECT_EQ(ReadFileBytes(article), text);
  // Not one request reaches either server, not even a download, so a dry run predicts without
  // fetching.
  EXPECT_EQ(Count("upload", "/"), 0);
  EXPECT_EQ(Count("pictures", "/"), 0);
  EXPECT_THAT(ReadFileBytes(home.path() + "/r.json"), HasSubstr("\"state\":\"would-change\""));
}

// The report as a page: what was kept and skipped before the rest, every
// link with its old and new address, markup in names and addresses shown as
// text, nothing loaded from outside.
TEST_F(SiteRun, HtmlReportShowsWhatWasKeptFirstAndEveryLinkAsText) {
  TempFolder home("site-page");
  const std::string site = home.path() + "/site";
  fs::create_directories(site);
  // A 404 address whose query holds markup and '&'. It checks that addresses are escaped in the
  // page, as names are.
  const std::string dead = servers_->PictureBase() + "/_/404?a=<b>&c";
  // A file name holding markup. The page must show it as &lt;i&gt;a.md.
  WriteFileBytes(site + "/<i>a.md", "![](" + Site(1) + ")\n![](" + dead + ")\n");
  WriteFileBytes(site + "/z.md", "![](" + Site(2) + ")\n");
  // 2048 bytes, which is larger than the 1k limit given below whether that means 1000 or 1024, so
  // big.md is skipped.
  WriteFileBytes(site + "/big.md", std::string(2048, 'x'));
  // The extension is in upper case, yet the page format is still chosen from it.
  const std::string page = home.path() + "/report.HTML";

  const ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH,
                 {"relink", "--in-place", site, "--keys", "content", "--max-size", "1k",
                  "--report", page},
                 Environment(home.path()));

  // The kept 404 link and the skipped big.md each lead to exit 1.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string html = ReadFileBytes(page);
  ASSERT_THAT(html, HasSubstr("<!DOCTYPE html>")) << "an .html name gives the page, not JSON";
  // A content security policy of default-src 'none' stops the page from loading anything.
  EXPECT_THAT(html, HasSubstr("default-src 'none'"));
  // No src attribute points at an http address, so no picture is embedded from outside.
  EXPECT_THAT(html, Not(HasSubstr("src=\"http")));
  EXPECT_THAT(html, Not(HasSubstr("<i>a.md"))) << "a name is text, not markup";
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  // The kept link and the skipped article must both come before the first article section, so what
  // went wrong is read first.
  const size_t kept = html.find("download failed: HTTP 404");
  const size_t skipped = html.find("big.md");
  const size_t articles = html.find("<section class=\"article\">");
  ASSERT_NE(kept, std::string::npos) << html;
  ASSERT_NE(skipped, std::string::npos) << html;
  EXPECT_LT(kept, articles);
  EXPECT_LT(skipped, articles);
  // The search starts at the first article section, so a hit proves the new address is listed
  // among the articles.
  EXPECT_NE(html.find(Public(2), articles), std::string::npos)
      << "every article shows each link's new address";
  EXPECT_NE(html.find("&lt;i&gt;a.md", articles), std::string::npos);
}

TEST_F(SiteRun, JournalHeldByAnotherRunIsToldClearly) {
  TempFolder home("site-busy");
  const std::string article = home.path() + "/a.md";
  WriteFileBytes(article, "![](" + Site(1) + ")\n");
  // A journal path given with --journal. The lock is the file of the same name plus ".lock" next
  // to it.
  const std::string journal = home.path() + "/journal.sqlite";
  // Another run holds the journal for as long as this descriptor is open.
  const int lock = ::open((journal + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  // With the lock held here, the program sees the journal as in use. A fresh file takes the lock
  // at once, so this call does not wait.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", article, "--journal", journal},
                 Environment(home.path()));

  ::close(lock);
  // Exit 2 marks a run refused before any work, the same code the usage errors below use.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("another run is using the journal " + journal));
  // No picture request at all, so the lock is checked before anything is downloaded.
  EXPECT_EQ(Count("pictures", "/"), 0);
  EXPECT_THAT(ReadFileBytes(article), Not(HasSubstr(servers_->DownloadDomain())));
}

// Runs the program on args in the background; the child's pid.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log) {
  // argv[0] is the program path, followed by the caller's arguments.
  std::vector<std::string> all = {PELORIN_PROGRAM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // posix_spawn reads argv and envp as pointer arrays ending in a null pointer. These objects must
  // stay alive until the call returns.
  CStringArray argv(all);
  CStringArray envp(MergedEnvironment(env));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr (descriptor 2) goes to log, truncated first. The tests read the program's
  // messages and summary from there, while stdout stays the test's own.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting pid, so pid is forced to -1 and the
  // callers' ASSERT_GT(pid, 0) fails.
  if (posix_spawn(&pid, PELORIN_PROGRAM_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// An article edited while its pictures are on their way: an edit that keeps
// the encoding is kept and its links still rewritten; one that leaves UTF-8
// is left as the editor wrote it, with the reason (it was told as if the
// file could not be read).
TEST_F(SiteRun, ArticleEditedDuringTheRunKeepsTheEdit) {
  // Each case gives an edit made mid-run and whether the link is still expected to be rewritten.
  const struct {
    const char* name;
    std::string edit;  // appended to the article's first line
    bool rewritten;
  } cases[] = {
      {"an edit in UTF-8", "edited \xE4\xB8\xAD\xE6\x96\x87\n", true},
      {"an edit that turns it into GB18030", "edited \xD6\xD0\xCE\xC4\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset server holding only p1, with its own home and article.
    servers_->Reset();
    ASSERT_TRUE(AddPicture(*servers_, "p1.png", Picture(1)));
    TempFolder home("site-edit");
    const std::string article = home.path() + "/a.md";
    WriteFileBytes(article, "# a\n![](" + Site(1) + ")\n");
    // Picture site answers are held back by 1500 ms, which leaves time to change the article while
    // its download is in flight.
    Fault slow;
    slow.kind = "pictures";
    slow.action = Fault::Action::Delay;
    slow.delayMs = 1500;
    ASSERT_TRUE(servers_->InjectFault(slow));

    const pid_t pid = Spawn({"relink", "--in-place", article, "--keys", "content"},
                            Environment(home.path()), home.path() + "/log");
    ASSERT_GT(pid, 0);
    // Waits up to 30 s for the picture site's first request, which shows the run has read the
    // article and begun the download.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count("pictures", "/") < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A new line goes in after the heading. The link stays on its own line, so only the bytes
    // around it change.
    const std::string edited = "# a\n" + c.edit + "![](" + Site(1) + ")\n";
    WriteFileBytes(article, edited);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string log = ReadFileBytes(home.path() + "/log");
    // If the child died by a signal, the log is shown and the case stops here.
    ASSERT_TRUE(WIFEXITED(status)) << log;
    // In the UTF-8 case the file on disk after the run holds both the edit and the new address, so
    // the run rewrote the edited text rather than the text it first read.
    if (c.rewritten) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << log;
      EXPECT_EQ(ReadFileBytes(article), "# a\n" + c.edit + "![](" + Public(1) + ")\n");
    } else {
      // In the GB18030 case the run fails, the file keeps the editor's bytes, and the log gives
      // the reason.
      EXPECT_NE(WEXITSTATUS(status), 0) << log;
      EXPECT_EQ(ReadFileBytes(article), edited);
      EXPECT_THAT(log, HasSubstr("skipped " + article +
                                 ": it is no longer UTF-8 text (it was changed during the run)"));
    }
  }
}

// Regression: a journal that could not be written was found out only when
// the first upload was recorded, after pictures had been moved. As root no
// file mode stops a write, so the journal, or its folder, is mounted
// read-only in a mount namespace of the test's own.
TEST_F(SiteRun, ReadOnlyJournalIsRefusedBeforeAnyTransfer) {
  TempFolder home("site-ro-journal");
  const std::string article = home.path() + "/a.md";
  const std::string text = "![](" + Site(1) + ")\n";
  WriteFileBytes(article, text);
  // The mount point for a tmpfs made inside the namespace. The journal and its lock live there, so
  // remounting it affects only them.
  const std::string disk = home.path() + "/disk";
  const std::string journal = disk + "/journal.sqlite";
  // readOnly is a shell fragment that makes either the journal file alone or its whole file system
  // read-only. told is the end of the message expected after the journal path.
  const struct {
    const char* name;
    const char* readOnly;  // run in the namespace, $j the journal
    const char* told;
  } cases[] = {
      {"the journal file", "mount --bind \"$j\" \"$j\" && mount -o remount,bind,ro \"$j\"",
       ": it is read-only"},
      {"the journal's file system", "touch \"$j.lock\" && mount -o remount,ro \"$d\"",
       ".lock: Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With sh -c, "$0" is disk, "$1" is the program and "$2" the article. A failed setup exits
    // with 99 or 98 before the echo, so "exit=" is printed only when the program itself ran.
    const std::string script =
        "set -u; d=\"$0\"; j=\"$0/journal.sqlite\"; p=\"$1\"; a=\"$2\"\n"
        "mkdir -p \"$d\" && mount -t tmpfs tmpfs \"$d\" && touch \"$j\" || exit 99\n" +
        std::string(c.readOnly) +
        " || exit 98\n"
        "\"$p\" relink --in-place \"$a\" --journal \"$j\"\n"
        "echo \"exit=$?\"\n";
    // --map-root-user makes the shell root in the new user namespace, which lets mount work. The
    // mounts end with the namespace.
    ProgramResult r = RunProgram(kUnshare,
                                 {"--user", "--map-root-user", "--mount", "sh", "-c", script, disk,
                                  PELORIN_PROGRAM_PATH, article},
                                 Environment(home.path()));
    // Empty stdout means unshare or the setup failed before the echo. GTEST_SKIP then ends the
    // whole test, the remaining case included.
    if (r.out.empty()) {
      GTEST_SKIP() << "cannot mount read-only in a namespace of our own: " << r.err;
    }
    // The echo prints the program's own exit status, which must be 2.
    EXPECT_THAT(r.out, HasSubstr("exit=2\n")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("the journal cannot be used: ")) << r.err;
    // In the second case the lock file is touched before the remount, so opening it fails with the
    // read-only error and the message names journal.sqlite.lock.
    EXPECT_THAT(r.err, HasSubstr(journal + c.told)) << r.err;
    // No request to either server, so the journal is checked before any transfer.
    EXPECT_EQ(Count("pictures", "/"), 0);
    EXPECT_EQ(Count("upload", "/"), 0);
    EXPECT_EQ(ReadFileBytes(article), text);
  }
}

TEST_F(SiteRun, KilledInTheMiddleThenStartedAgainEndsAsAnUninterruptedRun) {
  TempFolder home("site-kill");
  // Article k links Site(n) for every n with (n + k) even. k = 0 and k = 2 link 2, 4, 6 and 8,
  // while k = 1 and k = 3 link 1, 3, 5 and 7. All eight pictures are used, each by two articles,
  // and both folders get the same four files.
  const auto makeSite = [&](const std::string& folder) {
    fs::create_directories(folder);
    for (int k = 0; k < 4; ++k) {
      std::string text = "# article " + std::to_string(k) + "\n";
      for (int n = 1; n <= 8; ++n) {
        if ((n + k) % 2 == 0) text += "![](" + Site(n) + ")\n";
      }
      WriteFileBytes(folder + "/a" + std::to_string(k) + ".md", text);
    }
  };
  makeSite(home.path() + "/killed");
  makeSite(home.path() + "/whole");
  // Slow enough (a pause after each step) to be caught in the middle.
  auto env = Environment(home.path());
  env["PELORIN_PACE_MS"] = "100";
  const std::vector<std::string> killedArgs = {"relink", "--in-place", home.path() + "/killed",
                                               "--keys", "content"};

  const pid_t pid = Spawn(killedArgs, env, home.path() + "/log");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for three stored files (mkfile requests) before the kill.
  while (Count("upload", "/mkfile/") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must have died by the signal rather than finishing on its own.
  ASSERT_TRUE(WIFSIGNALED(status));
  const int storedBeforeKill = Count("upload", "/mkfile/");
  EXPECT_GE(storedBeforeKill, 3);
  // With fewer than 8 of the 8 pictures stored, the resumed run still has work left.
  EXPECT_LT(storedBeforeKill, 8) << "the kill came too late to test anything";

  // No pause now. XDG_DATA_HOME is still unchanged, so the resumed run reads the journal the
  // killed run left.
  env["PELORIN_PACE_MS"] = "0";
  ProgramResult resumed = RunProgram(PELORIN_PROGRAM_PATH, killedArgs, env);
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  // Over both runs, 8 pictures allow at most 9 mkfile requests.
  EXPECT_LE(Count("upload", "/mkfile/"), 8 + 1)
      << "what was stored before the kill is not stored again (one upload may have been cut "
         "before its record)";

  // An uninterrupted run, with a journal of its own, over a copy of the site.
  env["XDG_DATA_HOME"] = home.path() + "/other-data";
  // A fresh XDG_DATA_HOME gives a fresh journal. Content keys make the public addresses depend
  // only on the bytes, so both folders must end byte for byte equal.
  ProgramResult whole =
      RunProgram(PELORIN_PROGRAM_PATH,
                 {"relink", "--in-place", home.path() + "/whole", "--keys", "content"}, env);
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  for (int k = 0; k < 4; ++k) {
    const std::string name = "/a" + std::to_string(k) + ".md";
    EXPECT_EQ(ReadFileBytes(home.path() + "/killed" + name),
              ReadFileBytes(home.path() + "/whole" + name))
        << name;
    // No link to the picture site remains in any article.
    EXPECT_THAT(ReadFileBytes(home.path() + "/killed" + name),
                Not(HasSubstr(servers_->PictureBase())));
  }
}

// The names in folder, hidden ones included, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // directory_iterator skips "." and ".." and does not go into subfolders. It throws if folder
  // does not exist.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, so results can be compared without depending on the directory's order.
  std::sort(names.begin(), names.end());
  return names;
}

// Regression: links led out of the tree (an article outside it rewritten),
// a link to /dev/zero grew memory without limit, a FIFO hung the run, and
// "t" given with "t/../t" counted every article twice.
TEST_F(SiteRun, OnlyRegularFilesInsideThePathsGivenAreArticles) {
  TempFolder home("site-links");
  // t is the tree that is given to the run, and o lies outside it.
  const std::string t = home.path() + "/t";
  const std::string o = home.path() + "/o";
  fs::create_directories(t);
  fs::create_directories(o);
  const std::string text = "![](" + Site(1) + ")\n";
  WriteFileBytes(t + "/x.md", text);
  WriteFileBytes(o + "/x.md", text);
  // 2000 extra bytes push big.md past the 1k --max-size given below.
  WriteFileBytes(t + "/big.md", text + std::string(2000, 'b'));
  // same.md points at x.md inside the tree, so it is the same article reached twice.
  fs::create_symlink("x.md", t + "/same.md");       // inside: the same article
  fs::create_symlink("../o/x.md", t + "/out.md");   // outside the paths given
  fs::create_symlink("/dev/zero", t + "/zero.md");  // endless
  ASSERT_EQ(::mkfifo((t + "/fifo.md").c_str(), 0600), 0);
  // A FIFO inside the tree, and a second FIFO given directly as a path.
  ASSERT_EQ(::mkfifo((home.path() + "/given.md").c_str(), 0600), 0);

  // t is given twice, once through "t/../t", which must not double the article count.
  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH,
                               {"relink", "--in-place", t, t + "/../t", home.path() + "/given.md",
                                "--max-size", "1k", "--report", home.path() + "/r.json"},
                               Environment(home.path()), "", 60);

  // The skipped articles alone lead to exit 1.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(ReadFileBytes(t + "/x.md"), HasSubstr(servers_->DownloadDomain()));
  EXPECT_EQ(ReadFileBytes(o + "/x.md"), text) << "the file outside the tree is left alone";
  // same.md is still a symbolic link after the run, so the rewrite went to x.md without replacing
  // the link.
  EXPECT_TRUE(fs::is_symlink(t + "/same.md"));
  const struct {
    std::string path;
    std::string reason;
  } skipped[] = {
      {t + "/out.md", "it is a link to a file outside the paths given"},
      {t + "/zero.md", "it is not a regular file"},
      {t + "/fifo.md", "it is not a regular file"},
      {home.path() + "/given.md", "it is not a regular file"},
      {t + "/big.md", "it is larger than --max-size"},
  };
  for (const auto& c : skipped) {
    // Each skip is told on a line of its own ending in a newline.
    EXPECT_THAT(r.err, HasSubstr("skipped " + c.path + ": " + c.reason + "\n")) << c.path;
  }
  // Six articles: x.md, big.md, out.md, zero.md, fifo.md and given.md. same.md and the second t
  // fold into x.md. One is changed and five are skipped.
  EXPECT_THAT(r.err, HasSubstr("articles: 6, changed: 1, skipped: 5;"))
      << "x.md counts once, however it is reached";
  const std::string report = ReadFileBytes(home.path() + "/r.json");
  EXPECT_THAT(report, HasSubstr("\"path\":\"" + t + "/x.md\",\"state\":\"changed\""));
  // same.md never appears in the report, because only the article it leads to is listed.
  EXPECT_THAT(report, Not(HasSubstr("same.md")));
}

// Regression: with FILE.orig in the way (the user's file, or a folder) no
// backup was made and the article was rewritten anyway.
TEST_F(SiteRun, BackupTakesAFreeNameAndNeverReplacesAnything) {
  TempFolder home("site-backup");
  const std::string site = home.path() + "/site";
  // For b.md, FILE.orig is a folder, not a file.
  fs::create_directories(site + "/b.md.orig");
  const std::string text = "![](" + Site(1) + ")\n";
  // backup is the name the backup must end up under, which is the first free one of .orig,
  // .orig.1, .orig.2 and so on.
  const struct {
    const char* article;
    const char* inTheWay;  // what FILE.orig is
    std::string backup;
  } cases[] = {
      {"a.md", "the user's file", "/a.md.orig.1"},
      {"b.md", "a folder", "/b.md.orig.1"},
      {"c.md", "the user's file and its .1", "/c.md.orig.2"},
      {"d.md", "nothing", "/d.md.orig"},
  };
  WriteFileBytes(site + "/a.md.orig", "mine");
  WriteFileBytes(site + "/c.md.orig", "mine");
  WriteFileBytes(site + "/c.md.orig.1", "mine too");
  for (const auto& c : cases) WriteFileBytes(site + "/" + c.article, text);

  // Only --backup is given, with no other options.
  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", site, "--backup"},
                               Environment(home.path()));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.article) + " with " + c.inTheWay + " in the way");
    // Each chosen name holds the text from before the run, and the article itself is rewritten.
    EXPECT_EQ(ReadFileBytes(site + c.backup), text);
    EXPECT_THAT(ReadFileBytes(site + "/" + c.article), HasSubstr(servers_->DownloadDomain()));
  }
  EXPECT_EQ(ReadFileBytes(site + "/a.md.orig"), "mine");
  EXPECT_EQ(ReadFileBytes(site + "/c.md.orig"), "mine");
  EXPECT_EQ(ReadFileBytes(site + "/c.md.orig.1"), "mine too");
  EXPECT_TRUE(fs::is_directory(site + "/b.md.orig"));
  // Taking a name other than FILE.orig is told on stderr.
  EXPECT_THAT(r.err, HasSubstr("the backup of " + site + "/a.md is " + site + "/a.md.orig.1"));
}

// Regression: a signal while articles were written killed the process: no
// summary, no report, and a temporary file left in the tree.
TEST_F(SiteRun, SignalWhileWritingFinishesTheArticleInHandAndReports) {
  TempFolder home("site-signal");
  const std::string site = home.path() + "/site";
  fs::create_directories(site);
  // Many articles, so that writing them takes long enough for the signal to arrive in the middle.
  constexpr int kArticles = 1500;
  const std::string text = "![](" + Site(1) + ")\n";
  // Four-digit zero padding, so a0000.md to a1499.md sort in number order. "/a%04d.md" needs 9
  // characters plus the terminator, which fits in 16.
  const auto name = [](int k) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "/a%04d.md", k);
    return std::string(buffer);
  };
  for (int k = 0; k < kArticles; ++k) WriteFileBytes(site + name(k), text);
  const std::string report = home.path() + "/r.json";

  const pid_t pid = Spawn({"relink", "--in-place", site, "--report", report},
                          Environment(home.path()), home.path() + "/log");
  ASSERT_GT(pid, 0);
  // The first article written: the writing has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 200 µs until a0000.md differs from its first text.
  while (ReadFileBytes(site + name(0)) == text && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string log = ReadFileBytes(home.path() + "/log");

  // The program catches SIGTERM and exits by itself instead of dying from the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal\n" << log;
  // On Linux SIGTERM is 15, so the expected status is 143.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << log;
  int written = 0;
  // Every file that changed must hold the new address, so no article was left half written.
  for (int k = 0; k < kArticles; ++k) {
    const std::string now = ReadFileBytes(site + name(k));
    if (now != text) {
      ++written;
      EXPECT_THAT(now, HasSubstr(servers_->DownloadDomain())) << name(k);
    }
  }
  EXPECT_GE(written, 1);
  EXPECT_LT(written, kArticles) << "the signal came too late to test anything";
  // The summary counts must match the files on disk. For example, 400 written leaves 1100 not
  // written.
  EXPECT_THAT(log, HasSubstr("changed: " + std::to_string(written) + ","));
  EXPECT_THAT(log, HasSubstr("interrupted; " + std::to_string(kArticles - written) +
                             " articles were not written"));
  const std::string json = ReadFileBytes(report);
  EXPECT_THAT(json, HasSubstr("\"changed\":" + std::to_string(written) + ","));
  EXPECT_THAT(json, HasSubstr("\"interrupted\":true"));
  // Names lists hidden entries too, so exactly 1500 entries means no temporary file is left.
  EXPECT_EQ(Names(site).size(), static_cast<size_t>(kArticles)) << "a temporary file stayed";
}

// Regression: temporary files left by a killed run stayed in the tree for
// ever. Only this writer's, and only those no live process holds, go.
TEST_F(SiteRun, TemporaryFilesOfKilledRunsAreRemoved) {
  TempFolder home("site-stale");
  const std::string site = home.path() + "/site";
  fs::create_directories(site + "/sub");
  const std::string text = "no links\n";
  WriteFileBytes(site + "/a.md", text);
  WriteFileBytes(site + "/sub/b.md", text);
  // Two stale temporary files are left in two folders, one at the top and one in sub.
  WriteFileBytes(site + "/.a.md.pelorin-tmp-Ab12Cd", "left by a killed run");
  WriteFileBytes(site + "/sub/.b.md.pelorin-tmp-xY34zW", "left by a killed run");
  // This name lacks this writer's pattern, so it must stay.
  WriteFileBytes(site + "/.a.md.Re8Lnh", "someone else's");
  WriteFileBytes(site + "/.a.md.pelorin-tmp-InUse1", "a live writer's");
  // flock works on a read-only descriptor. Holding it marks the file as a live writer's, and it
  // stays held through both runs.
  const int held = ::open((site + "/.a.md.pelorin-tmp-InUse1").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto env = Environment(home.path());

  ProgramResult dry =
      RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", site, "--dry-run"}, env);
  // Taken after the dry run. There are 5 entries: a.md, sub, and the three hidden files at the
  // top.
  const std::vector<std::string> before = Names(site);
  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", site}, env);
  ::close(held);

  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(before.size(), 5u) << "a dry run removes nothing";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Two files go: Ab12Cd at the top and xY34zW in sub.
  EXPECT_THAT(r.err, HasSubstr("removed 2 temporary files left by earlier runs"));
  // Sorted names put the hidden ones first, so the held file and the other file remain ahead of
  // a.md.
  EXPECT_EQ(Names(site),
            (std::vector<std::string>{".a.md.Re8Lnh", ".a.md.pelorin-tmp-InUse1", "a.md", "sub"}));
  EXPECT_EQ(Names(site + "/sub"), std::vector<std::string>{"b.md"});
}

// Regression: after "pelorin delete KEY" (or a removal elsewhere) a new
// article was linked to the removed object from the journal: a dead link.
TEST_F(SiteRun, PictureRemovedFromTheStoreIsMovedAgain) {
  const struct {
    const char* name;
    // true means delete is run against the run's own journal, while false points it at another
    // journal, so the run's journal still records the key.
    bool forgetInJournal;  // delete told the run's journal
  } cases[] = {
      {"delete forgets the key in the journal", true},
      {"removed elsewhere: the run's check finds it gone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_->Reset();
    ASSERT_TRUE(AddPicture(*servers_, "p1.png", Picture(1)));
    TempFolder home("site-deleted");
    const auto env = Environment(home.path());
    WriteFileBytes(home.path() + "/a.md", "![](" + Site(1) + ")\n");
    ProgramResult first =
        RunProgram(PELORIN_PROGRAM_PATH,
                   {"relink", "--in-place", home.path() + "/a.md", "--keys", "content"}, env);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(FetchPublic(Public(1)), Picture(1));

    // The key is p1's content key, the same one Public(1) ends in.
    std::vector<std::string> del = {"delete", PngContentKey(Picture(1))};
    if (!c.forgetInJournal) {
      del.insert(del.end(), {"--journal", home.path() + "/elsewhere.sqlite"});
    }
    ProgramResult deleted = RunProgram(PELORIN_PROGRAM_PATH, del, env);
    ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
    // The store no longer serves the object, in either case.
    ASSERT_EQ(FetchPublic(Public(1)), "(status 404)");

    WriteFileBytes(home.path() + "/b.md", "![](" + Site(1) + ")\n");
    // Cleared so that the count below covers only the second run.
    servers_->ClearRequests();
    ProgramResult second =
        RunProgram(PELORIN_PROGRAM_PATH,
                   {"relink", "--in-place", home.path() + "/b.md", "--keys", "content"}, env);

    EXPECT_EQ(second.exitCode, 0) << second.err;
    // p1 is stored exactly once more, even when the journal still lists it.
    EXPECT_EQ(Count("upload", "/mkfile/"), 1) << second.err;
    EXPECT_EQ(ReadFileBytes(home.path() + "/b.md"), "![](" + Public(1) + ")\n");
    EXPECT_EQ(FetchPublic(Public(1)), Picture(1)) << "the link works again";
  }
}

// Regression: a dry run created the journal's folder, schema, lock and WAL
// files, and refused while another run held the journal.
TEST_F(SiteRun, DryRunChangesNothingOnDisk) {
  TempFolder home("site-dry-trace");
  const std::string article = home.path() + "/a.md";
  WriteFileBytes(article, "![](" + Site(1) + ")\n");
  const auto env = Environment(home.path());
  const std::vector<std::string> dry = {"relink", "--in-place", article, "--dry-run"};

  // The first dry run happens with no journal existing yet.
  ProgramResult none = RunProgram(PELORIN_PROGRAM_PATH, dry, env);
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_FALSE(fs::exists(home.path() + "/data")) << "no journal made by a dry run";

  // With a journal that knows the picture and is held by a run in progress.
  ASSERT_EQ(RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", article}, env).exitCode, 0);
  WriteFileBytes(home.path() + "/b.md", "![](" + Site(1) + ")\n");
  // The default journal's folder, under home/data as set by Environment.
  const std::string folder = home.path() + "/data/pelorin";
  // A snapshot of the journal's files before the held dry run.
  const std::vector<std::string> files = Names(folder);
  // No O_CREAT, because the real run just before must have made the lock file.
  const int lock = ::open((folder + "/journal.sqlite.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ProgramResult held = RunProgram(
      PELORIN_PROGRAM_PATH, {"relink", "--in-place", home.path() + "/b.md", "--dry-run"}, env);
  ::close(lock);

  // A dry run goes on while another run holds the journal.
  EXPECT_EQ(held.exitCode, 0) << held.err;
  // p1 is counted as already in the journal, so the dry run still reads it.
  EXPECT_THAT(held.err, HasSubstr("pictures to move: 0, already in the journal: 1"));
  // Not one file in the journal's folder was added or removed.
  EXPECT_EQ(Names(folder), files);
}

TEST_F(SiteRun, UsageErrorsChangeNothing) {
  TempFolder home("site-usage");
  const std::string article = home.path() + "/a.md";
  WriteFileBytes(article, "![](" + Site(1) + ")\n");
  // Each case holds arguments appended after the article and the message they must produce.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* told;
  } cases[] = {
      // Regression: an empty journal name meant the usual journal.
      {"empty journal name", {"--journal", ""}, "--journal needs a file name"},
      {"no size", {"--max-size", "0"}, "--max-size takes a size"},
      {"unknown unit", {"--max-size", "3T"}, "--max-size takes a size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"relink", "--in-place", article};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, args, Environment(home.path()));
    // A usage error exits 2.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.told));
  }
  // Across all three cases no picture is fetched and no journal folder is made.
  EXPECT_EQ(Count("pictures", "/"), 0);
  EXPECT_FALSE(fs::exists(home.path() + "/data"));
}

// Regression: a hard-linked article was cut from its other names without a
// word, and one owned by another user became the administrator's.
TEST_F(SiteRun, HardLinksAreToldAndTheOwnerIsKept) {
  TempFolder home("site-owner");
  const std::string article = home.path() + "/a.md";
  WriteFileBytes(article, "![](" + Site(1) + ")\n");
  // The second name ends in .txt, and only the article path is given to the run.
  fs::create_hard_link(article, home.path() + "/other-name.txt");
  // Giving a file to uid and gid 4321 needs root, so the owner check is split on it.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(article.c_str(), 4321, 4321), 0);
  }

  ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--in-place", article}, Environment(home.path()));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The message gives the number of names the article had before the run.
  EXPECT_THAT(r.err, HasSubstr(article + " had 2 names (hard links)"));
  struct stat info {};
  // The owner is read from the article's path after the run.
  ASSERT_EQ(::stat(article.c_str(), &info), 0);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4321u);
  } else {
    // When not root, the owner must still be the test's own user.
    EXPECT_EQ(info.st_uid, ::geteuid()) << "(not root: another owner cannot be tried)";
  }
}

}  // namespace
}  // namespace pelorin::test
