// `pelorin relink` as a user runs it, against the storage emulator and the
// picture site: the exact output text, the bytes behind every new address,
// every kept address reported, and, with faults switched on in the emulator,
// never a link to something that does not exist.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <map>
#include <set>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "cli/command_line.h"
#include "cli/progress_line.h"
#include "script/json_object.h"
#include "util/codepage.h"

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One piece of the article: literal text, or a link to a picture of the site.
struct Piece {
  std::string text;  // literal text, or the address path for a link
  bool link = false;
  bool moves = false;   // the link is expected to be relinked
  std::string picture;  // name of the site's file whose bytes the new address must hold
};

Piece Text(std::string t) {
  return {std::move(t), false, false, ""};
}
Piece Moves(std::string path, std::string picture) {
  return {std::move(path), true, true, std::move(picture)};
}
Piece Kept(std::string path) {
  return {std::move(path), true, false, ""};
}

std::string Picture(char tag, bool jpeg) {
  std::string bytes =
      jpeg ? std::string("\xFF\xD8\xFF\xE0", 4) : std::string("\x89PNG\r\n\x1a\n", 8);
  return bytes + "picture " + std::string(1, tag) + std::string(64 + tag, tag);
}

class RelinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    site_ = servers_->PictureBase();
    const char* names[] = {"a.png", "b.png", "c.jpg", "d.png", "e.png",
                           "f.png", "g.png", "h.png", "i.png", "图片猫.png"};
    char tag = 'a';
    for (const char* name : names) {
      const std::string bytes = Picture(tag++, std::string(name).find(".jpg") != std::string::npos);
      pictures_[name] = bytes;
      ASSERT_TRUE(AddPicture(*servers_, name, bytes)) << name;
    }
  }

  // The article of the tests: Markdown and HTML links of every common form.
  std::vector<Piece> Article() const {
    return {
        Text("# 测试文章\n\nMarkdown: ![一]("),
        Moves("/a.png", "a.png"),
        Text(")\n"),
        Text("With a title: ![二]("),
        Moves("/b.png", "b.png"),
        Text(" \"标题\")\n"),
        Text("<img src=\""),
        Moves("/c.jpg", "c.jpg"),
        Text("\"> <img src='"),
        Moves("/d.png", "d.png"),
        Text("'>\n"),
        Text("<div style=\"background:url("),
        Moves("/e.png", "e.png"),
        Text(")\"></div>\n"),
        Text("Autolink <"),
        Moves("/f.png", "f.png"),
        Text(">\n"),
        Text("[ref]: "),
        Moves("/g.png", "g.png"),
        Text("\n"),
        Text("Two on a line: ![]("),
        Moves("/a.png", "a.png"),
        Text(") ![]("),
        Moves("/h.png?size=large", "h.png"),
        Text(")\n"),
        Text("Begins another: ![]("),
        Moves("/h.png", "h.png"),
        Text(")\n"),
        Text("Not http: ftp://example.invalid/x.png\n"),
        Text("Missing: ![]("),
        Kept("/_/404"),
        Text(")\n"),
        Text("Moved: ![]("),
        Moves("/_/redirect/2/a.png", "a.png"),
        Text(")\n"),
        Text("A page: ![]("),
        Kept("/_/html"),
        Text(")\n"),
        Text("No Referer: ![]("),
        Moves("/_/noreferer/i.png", "i.png"),
        Text(")\n"),
        Text("中文路径：![猫]("),
        Moves("/图片猫.png", "图片猫.png"),
        Text(")\n"),
    };
  }

  static std::string Input(const std::vector<Piece>& pieces, const std::string& site) {
    std::string s;
    for (const Piece& p : pieces) s += p.link ? site + p.text : p.text;
    return s;
  }

  std::map<std::string, std::string> Environment(const std::string& home) const {
    return ProgramHomeEnvironment(*servers_, home);
  }

  std::string FetchPublic(const std::string& address) const {
    return pelorin::test::FetchPublic(*servers_, address);
  }

  // Walks the output against the pieces: literal text must match exactly;
  // a link is either the original address (allowed when it may be kept) or a
  // public address whose bytes are the picture's. Returns the new addresses
  // in order ("" for a link left as it was).
  std::vector<std::string> Check(const std::vector<Piece>& pieces, const std::string& output,
                                 bool everyMovableMoves) {
    std::vector<std::string> found;
    size_t at = 0;
    for (const Piece& p : pieces) {
      if (!p.link) {
        EXPECT_EQ(output.substr(at, p.text.size()), p.text) << "at byte " << at;
        at += p.text.size();
        continue;
      }
      const std::string original = site_ + p.text;
      const std::string rest = output.substr(at);
      if (size_t length = PublicAddressLength(rest, servers_->DownloadDomain())) {
        const std::string address = rest.substr(0, length);
        EXPECT_TRUE(p.moves) << original << " was replaced by " << address;
        if (!p.picture.empty()) {
          EXPECT_EQ(FetchPublic(address), pictures_.at(p.picture)) << original << " -> " << address;
        }
        found.push_back(address);
        at += address.size();
      } else {
        EXPECT_EQ(rest.substr(0, original.size()), original);
        if (everyMovableMoves) {
          EXPECT_FALSE(p.moves) << original << " was not relinked";
        }
        found.push_back("");
        at += original.size();
      }
    }
    EXPECT_EQ(at, output.size()) << "trailing output";
    return found;
  }

  EmulatorProcess* servers_ = nullptr;
  std::string site_;
  std::map<std::string, std::string> pictures_;
};

TEST_F(RelinkEndToEnd, ArticleOfEveryLinkForm) {
  TempFolder home("e2e");
  const std::vector<Piece> pieces = Article();
  const std::string input = Input(pieces, site_);
  WriteFileBytes(home.path() + "/article.md", input);

  ProgramResult r = RunProgram(
      PELORIN_PROGRAM_PATH, {"relink", home.path() + "/article.md", "-o", home.path() + "/out.md"},
      Environment(home.path()));

  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string output = ReadFileBytes(home.path() + "/out.md");
  std::vector<std::string> added = Check(pieces, output, true);
  // The repeated link has one new address for both occurrences.
  ASSERT_EQ(added.size(), 15u);
  EXPECT_EQ(added[0], added[7]);
  EXPECT_NE(added[8], added[9]) << "an address that begins another has its own copy";
  EXPECT_THAT(r.err, HasSubstr("Relinked 13 of 15 pictures. Kept as they were:\n" + site_ +
                               "/_/404 (download failed: HTTP 404)\n" + site_ +
                               "/_/html (not a picture)\n"));
  // 15 links, 14 distinct addresses: the repeated one is fetched once. A log
  // has a line per step, and a link kept at its download says why there.
  EXPECT_THAT(r.err, HasSubstr(" of 14\nPictures downloaded.\nUploaded: http://"));
  EXPECT_THAT(r.err, HasSubstr(" of 14 kept: " + site_ + "/_/404 (download failed: HTTP 404)\n"));

  // A second run over the result changes nothing: the new links are on the
  // public domain already, and the kept ones still fail.
  ProgramResult again = RunProgram(PELORIN_PROGRAM_PATH, {"relink", home.path() + "/out.md"},
                                   Environment(home.path()));
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_EQ(again.out, output);
}

// Where addresses end in prose and attributes, seen from the picture site:
// every request is for an address of the article (character references
// decoded), and none for an address that only sits inside another one.
TEST_F(RelinkEndToEnd, RequestsOnlyTheAddressesOfTheArticle) {
  TempFolder home("e2e-cuts");
  const std::string inner = site_ + "/h.png";
  const std::vector<Piece> pieces = {
      Text("（图片来源："),
      Moves("/a.png", "a.png"),
      Text("）：见上图。见"),
      Moves("/b.png", "b.png"),
      Text("。下一段\nsee "),
      Moves("/c.jpg", "c.jpg"),
      Text(", then <img src=\""),
      Moves("/d.png?w=1&amp;h=2", "d.png"),
      Text("\">\n["),
      Moves("/e.png", "e.png"),
      Text("]("),
      Moves("/e.png", "e.png"),
      Text(")\nftp://m.invalid/?u=" + site_ + "/f.png\n"),
      Moves("/g.png?from=" + inner, "g.png"),
      Text("\n中文：见"),
      Moves("/图片猫.png", "图片猫.png"),
      Text("。\n"),
  };

  ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH, {"relink"}, Environment(home.path()), Input(pieces, site_));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  Check(pieces, r.out, true);
  const std::set<std::string> expected = {"/a.png",
                                          "/b.png",
                                          "/c.jpg",
                                          "/d.png?w=1&h=2",
                                          "/e.png",
                                          "/g.png?from=" + inner,
                                          "/%E5%9B%BE%E7%89%87%E7%8C%AB.png"};
  std::set<std::string> requested;
  for (const LoggedRequest& request : servers_->Requests()) {
    if (request.server != "pictures") continue;
    EXPECT_EQ(expected.count(request.target), 1u) << "not in the article: " << request.target;
    requested.insert(request.target);
  }
  EXPECT_EQ(requested, expected);
}

TEST_F(RelinkEndToEnd, StandardInputToStandardOutputAllRelinked) {
  TempFolder home("e2e-stdin");
  const std::vector<Piece> pieces = {Text("<p>图</p><img src=\""), Moves("/a.png", "a.png"),
                                     Text("\">\n")};

  ProgramResult r =
      RunProgram(PELORIN_PROGRAM_PATH, {"relink"}, Environment(home.path()), Input(pieces, site_));

  EXPECT_EQ(r.exitCode, 0) << r.err;
  Check(pieces, r.out, true);
  EXPECT_THAT(r.err, HasSubstr("\nok\n"));
}

// Two runs in the same second take the same names; the bucket refuses to
// overwrite, and the second run moves on to free names.
TEST_F(RelinkEndToEnd, RunsInTheSameSecondBothRelinkEverything) {
  TempFolder home("e2e-twice");
  const std::vector<Piece> pieces = {Text("![]("), Moves("/a.png", "a.png"), Text(") ![]("),
                                     Moves("/b.png", "b.png"), Text(")\n")};
  const std::string input = Input(pieces, site_);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink"}, Environment(home.path()), input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Check(pieces, r.out, true);
  }
}

// Ctrl-C during a stalled download ends the run promptly: no output file,
// exit 130, instead of a process killed in the middle of its work.
TEST_F(RelinkEndToEnd, InterruptEndsTheRunWithoutWriting) {
  TempFolder home("e2e-interrupt");
  const std::string article = home.path() + "/article.md";
  const std::string output = home.path() + "/out.md";
  const std::string log = home.path() + "/err.txt";
  WriteFileBytes(article, "![](" + site_ + "/_/stall?ms=60000)\n");

  CStringArray argv({PELORIN_PROGRAM_PATH, "relink", article, "-o", output});
  CStringArray envp(MergedEnvironment(Environment(home.path())));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, PELORIN_PROGRAM_PATH, &actions, nullptr, argv.data(), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);

  // Interrupt once the run watches for Ctrl-C (its main thread blocks the
  // signal for the watcher to take) and its download has started. A fixed
  // wait alone was too short for a sanitizer build on a busy machine: the
  // signal came first and killed the program.
  const auto watchesInterrupt = [pid] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) {
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
      }
    }
    return false;
  };
  for (int i = 0; i < 1000 && !watchesInterrupt(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the run went on after Ctrl-C";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of ending the run";
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_THAT(ReadFileBytes(log), HasSubstr("interrupted"));
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(RelinkEndToEnd, UsageAndConfigurationErrors) {
  TempFolder home("e2e-usage");
  auto env = Environment(home.path());
  // UTF-8 input that would not come back whole: a zero byte ended the text
  // there, and a byte that is not UTF-8 became U+FFFD, both silently.
  WriteFileBytes(home.path() + "/zero.md",
                 std::string("before\0after ![](http://a.test/p.png)\n", 38));
  WriteFileBytes(home.path() + "/latin1.md", "caf\xE9 ![](http://a.test/p.png)\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> unset;
    const char* message;
  };
  const Case cases[] = {
      {"no account",
       {"relink", "/dev/null"},
       {{"PELORIN_SECRET_KEY", ""}},
       "Not configured: secret key."},
      {"unreadable input", {"relink", home.path() + "/missing.md"}, {}, "cannot read"},
      {"two inputs", {"relink", "a.md", "b.md"}, {}, "unexpected argument"},
      {"unknown command", {"frobnicate"}, {}, "unknown command"},
      {"bad pace", {"relink", "--pace-ms", "soon"}, {}, "pace must be a whole number"},
      {"zero byte in UTF-8 input", {"relink", home.path() + "/zero.md"}, {}, "not UTF-8 text"},
      {"invalid UTF-8 input", {"relink", home.path() + "/latin1.md"}, {}, "not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caseEnv = env;
    for (const auto& [k, v] : c.unset) caseEnv[k] = v;
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, c.args, caseEnv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
}

// Regression: a result that could not be written to standard output (a full
// disk, a closed pipe) still ended with exit 0.
TEST(RelinkCommand, UnwritableStandardOutputIsAnError) {
  struct FullDisk : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } full;
  std::ostream out(&full);
  std::istringstream in("an article without pictures\n");
  std::ostringstream err;
  TempFolder home("relink-stdout");
  const int code = RunCommandLine({"relink", "--access-key", "ak", "--secret-key", "sk", "--bucket",
                                   "b", "--domain", "cdn.test", "--upload-host", "127.0.0.1:9",
                                   "--pace-ms", "0", "--picture-dir", home.path() + "/png"},
                                  in, out, err, false);
  EXPECT_NE(code, 0);
  EXPECT_THAT(err.str(), HasSubstr("cannot write standard output"));
}

// Regression: a mistyped option ("--secret_key=...", the user file's key
// name) was echoed whole in the usage error, secret and all, into the
// terminal or a CI log.
TEST(RelinkCommand, MistypedOptionsAreNotEchoedWithTheirValue) {
  const std::string secret = "SECRET-9b2e4d6f8a1c3e5b7d9f0a2c4e6b8d1f";
  const std::vector<std::vector<std::string>> cases = {
      {"relink", "--secret_key=" + secret},         {"--secret_key=" + secret, "relink"},
      {"relink", "in.md", "--secretkey=" + secret}, {"upload", "--secretkey=" + secret, "in.png"},
      {"list", "--secret_key=" + secret},           {"delete", "--secretKey=" + secret, "k"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunCommandLine(args, in, out, err, false), 2);
    EXPECT_THAT(err.str(), HasSubstr("--secret"));
    EXPECT_THAT(err.str(), ::testing::Not(HasSubstr(secret)));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(RelinkEndToEnd, FaultsNeverLeaveALinkToNothing) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
  };
  auto fault = [](const char* kind, int nth, int times, Fault::Action action) {
    Fault f;
    f.kind = kind;
    f.nth = nth;
    f.times = times;
    f.action = action;
    return f;
  };
  const Case cases[] = {
      {"make-block refused", {fault("mkblk", 2, 2, Fault::Action::Status)}},
      {"make-file connection closed", {fault("mkfile", 1, 1, Fault::Action::Close)}},
      {"make-file reply not JSON", {fault("mkfile", 3, 1, Fault::Action::NotJson)}},
      {"every upload refused", {fault("upload", 1, 0, Fault::Action::Status)}},
      {"picture site failing", {fault("pictures", 2, 3, Fault::Action::Status)}},
  };
  TempFolder home("e2e-faults");
  const std::vector<Piece> pieces = Article();
  const std::string input = Input(pieces, site_);
  WriteFileBytes(home.path() + "/article.md", input);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty bucket for each case: a name stored by an earlier case in the
    // same second would otherwise hold the right bytes for a wrong address.
    servers_->Reset();
    for (const Fault& f : c.faults) ASSERT_TRUE(servers_->InjectFault(f));
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", home.path() + "/article.md"},
                                 Environment(home.path()));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Check fetches every new address: each must hold its picture's bytes.
    std::vector<std::string> added = Check(pieces, r.out, false);
    EXPECT_THAT(r.err, HasSubstr("Kept as they were:"));
    if (std::string(c.name) == "every upload refused") {
      EXPECT_EQ(r.out, input);
      // The service's status and message, not its raw reply.
      EXPECT_THAT(r.err, HasSubstr("upload failed: HTTP 599: injected fault"));
    }
  }
  servers_->ClearFaults();
}

// --json: one JSON object a line on standard output for each link, the
// article in OUT; --quiet leaves only the report of the kept links.
TEST_F(RelinkEndToEnd, JsonLinesTellEachLinksOutcome) {
  TempFolder home("e2e-json");
  const std::vector<Piece> pieces = Article();
  WriteFileBytes(home.path() + "/article.md", Input(pieces, site_));
  const std::string out = home.path() + "/out.md";

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH,
                               {"relink", home.path() + "/article.md", "-o", out, "--json", "-q"},
                               Environment(home.path()));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::vector<std::string> added = Check(pieces, ReadFileBytes(out), true);
  std::map<std::string, std::string> expected;  // link -> new address, "" when kept
  for (std::size_t i = 0, link = 0; i < pieces.size(); ++i) {
    if (pieces[i].link) expected[site_ + pieces[i].text] = added[link++];
  }
  std::map<std::string, std::string> told;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    JsonObject json;
    ASSERT_TRUE(json.Parse(Utf8ToText(line))) << line;
    const std::string link = TextToUtf8(json.GetText("link"));
    const std::string state = json.GetText("state");
    if (state == "relinked") {
      told[link] = TextToUtf8(json.GetText("address"));
    } else {
      EXPECT_EQ(state, "kept") << line;
      EXPECT_FALSE(json.GetText("reason").empty()) << line;
      told[link] = "";
    }
  }
  EXPECT_EQ(told, expected);
  EXPECT_THAT(r.err, HasSubstr("Kept as they were:"));
  EXPECT_THAT(r.err, Not(HasSubstr("Downloaded picture"))) << "--quiet still showed the progress";

  ProgramResult noOutput = RunProgram(PELORIN_PROGRAM_PATH, {"relink", "--json"},
                                      Environment(home.path()), Input(pieces, site_));
  EXPECT_EQ(noOutput.exitCode, 2);
  EXPECT_THAT(noOutput.err, HasSubstr("give -o OUT"));
  EXPECT_EQ(noOutput.out, "");
}

std::size_t CountOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Runs the program with standard input, output and error on a pseudo-
// terminal; everything it wrote there (the terminal turns "\n" into
// "\r\n"), and its exit status.
ProgramResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  CStringArray envp(MergedEnvironment(env));
  std::vector<std::string> all = {PELORIN_PROGRAM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  CStringArray argv(all);
  ProgramResult result;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv.data()[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.err.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended and closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The last state a terminal shows of a line that redraws itself: what
// follows the last "\r\x1b[K" before the line's end.
std::vector<std::string> Redraws(const std::string& terminal) {
  std::vector<std::string> redraws;
  const std::string redraw = "\r\x1b[K";
  for (std::size_t at = terminal.find(redraw); at != std::string::npos;
       at = terminal.find(redraw, at + 1)) {
    const std::size_t from = at + redraw.size();
    redraws.push_back(terminal.substr(from, terminal.find_first_of("\r\n", from) - from));
  }
  return redraws;
}

// On a terminal the progress is one line that redraws itself, counting the
// pictures and bytes in the user's language; --verbose gives a line per step
// there too.
TEST_F(RelinkEndToEnd, ProgressOnATerminalRedrawsOneLine) {
  TempFolder home("e2e-terminal");
  const std::string article =
      "![](" + site_ + "/a.png) ![](" + site_ + "/b.png) ![](" + site_ + "/_/404)\n";
  WriteFileBytes(home.path() + "/article.md", article);
  const std::vector<std::string> args = {"relink", home.path() + "/article.md", "-o",
                                         home.path() + "/out.md"};
  std::map<std::string, std::string> env = Environment(home.path());
  env["LC_ALL"] = "C.UTF-8";
  env["LANGUAGE"] = "";
  // One transfer at a time, so that the steps, and so the redraws, come in
  // one order.
  env["PELORIN_JOBS"] = "1";
  // The two pictures' bytes, once downloaded.
  const std::string bytes =
      ByteCountText(pictures_.at("a.png").size() + pictures_.at("b.png").size());

  ProgramResult line = RunOnTerminal(args, env);
  EXPECT_EQ(line.exitCode, 1) << line.err;
  // Each step redraws the line; only the end of the run and the final
  // message break it.
  const std::vector<std::string> redraws = Redraws(line.err);
  ASSERT_EQ(redraws.size(), 6u) << line.err;  // found, 3 downloads, 2 uploads
  EXPECT_EQ(redraws.front(), "0/3 pictures  0 B");
  // The kept link is done at its download.
  EXPECT_THAT(redraws[2], testing::StartsWith("0/3 pictures  " + bytes)) << redraws[2];
  EXPECT_THAT(redraws[3], testing::StartsWith("1/3 pictures  ")) << redraws[3];
  EXPECT_THAT(redraws.back(), testing::StartsWith("3/3 pictures  ")) << redraws.back();
  EXPECT_EQ(CountOf(line.err, "\n"), 3u) << line.err;  // the line's end, the message's two
  EXPECT_THAT(line.err, HasSubstr("\r\nRelinked 2 of 3 pictures. Kept as they were:\r\n"));

  env["LANGUAGE"] = "zh_CN";
  ProgramResult chinese = RunOnTerminal(args, env);
  EXPECT_EQ(chinese.exitCode, 1) << chinese.err;
  EXPECT_THAT(Redraws(chinese.err).at(2), testing::StartsWith("图片 0/3  " + bytes)) << chinese.err;
  EXPECT_THAT(chinese.err, HasSubstr("\r\n共 3 张图片，已转存 2 张，以下保持原样：\r\n" + site_ +
                                     "/_/404 (下载失败：HTTP 404)\r\n"));

  std::vector<std::string> verboseArgs = args;
  verboseArgs.push_back("--verbose");
  ProgramResult verbose = RunOnTerminal(verboseArgs, env);
  EXPECT_EQ(verbose.exitCode, 1) << verbose.err;
  EXPECT_EQ(CountOf(verbose.err, "\x1b[K"), 0u) << verbose.err;
  EXPECT_THAT(verbose.err, HasSubstr("图片下载完成！\r\n"));
}

}  // namespace
}  // namespace pelorin::test
