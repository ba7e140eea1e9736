// The window under a virtual X server that the test starts itself: click
// "获取", wait for the message box, check the edit box and the clipboard,
// then "清空" and "复制". A screenshot of the window is saved in the build
// folder (gui-window.png) to show the Chinese labels rendered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/desktop.h"
#include "support/program_runner.h"
#include "support/servers.h"
#include "support/x_drop.h"
#include "x_clipboard_manager.h"
#include "x_close.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xclip"}) {
      int status = 0;
      Command({"sh", "-c", std::string("command -v ") + tool}, {}, &status);
      if (status != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps adds it)";
    }
    home_ = fs::temp_directory_path() / ("pelorin-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    // The program goes before its display, and both before their folder.
    program_.reset();
    display_.reset();
    fs::remove_all(home_);
  }

  // Starts Xvfb and the program's window on home_/article.md with the given
  // pause between transfers; window_ is its id once it shows. Use with
  // ASSERT_NO_FATAL_FAILURE.
  // overrides are laid over the program's environment (an empty value
  // removes the variable).
  void OpenWindow(EmulatorProcess& servers, const std::string& paceMs,
                  const std::map<std::string, std::string>& overrides = {}) {
    display_.emplace();
    ASSERT_FALSE(display_->Name().empty()) << "Xvfb did not start";
    x_ = {{"DISPLAY", display_->Name()}};
    std::map<std::string, std::string> env = ProgramEnvironment(servers, display_->Name(), paceMs);
    for (const auto& [name, value] : overrides) env[name] = value;
    program_.emplace(
        std::vector<std::string>{PELORIN_PROGRAM_PATH, "window", (home_ / "article.md").string()},
        env, (home_ / "program.log").string());
    ASSERT_TRUE(program_->Started());
    ASSERT_TRUE(WaitFor([&] { return !(window_ = WindowId("^Pelorin$")).empty(); }, 20s))
        << ReadFileBytes((home_ / "program.log").string());
    std::this_thread::sleep_for(500ms);
  }

  std::string WindowId(const std::string& name) {
    std::string out = Command({"xdotool", "search", "--onlyvisible", "--name", name}, x_);
    std::istringstream lines(out);
    std::string first;
    std::getline(lines, first);
    return first;
  }
  void Click(const std::string& window, int x, int y) {
    Command({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
             "click", "1"},
            x_);
    std::this_thread::sleep_for(300ms);
  }
  // A visible window of the program whose title is title; empty when there
  // is none. Titles beyond ASCII are only in _NET_WM_NAME, which search
  // --name does not read: the program's windows are asked for their names.
  std::string WindowTitled(const std::string& title) {
    std::istringstream ids(
        Command({"xdotool", "search", "--onlyvisible", "--class", "Pelorin"}, x_));
    for (std::string id; std::getline(ids, id);) {
      if (Command({"xdotool", "getwindowname", id}, x_) == title + "\n") return id;
    }
    return std::string();
  }
  std::string ProgramLog() { return ReadFileBytes((home_ / "program.log").string()); }
  std::string Clipboard() { return Command({"xclip", "-o", "-selection", "clipboard"}, x_); }
  void SetClipboard(const std::string& text) {
    Command({"xclip", "-i", "-selection", "clipboard"}, x_, nullptr, text);
    std::this_thread::sleep_for(200ms);
  }

  std::map<std::string, std::string> ProgramEnvironment(EmulatorProcess& servers,
                                                        const std::string& display,
                                                        const std::string& paceMs) {
    std::map<std::string, std::string> env = ProgramAccountEnvironment(servers, paceMs);
    env.insert({
        {"DISPLAY", display},
        {"PELORIN_PICTURE_DIR", (home_ / "png").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"NO_AT_BRIDGE", "1"},
        // The toolkit's own allocations outlive the program on purpose.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    });
    return env;
  }

  fs::path home_;
  std::map<std::string, std::string> x_;
  std::optional<VirtualDisplay> display_;
  std::optional<Child> program_;
  std::string window_;
};

// Button centres, relative to the window.
constexpr int kClearX = 16 + 44, kFetchX = 120 + 44, kCopyX = 224 + 44, kButtonY = 157 + 18;

TEST_F(WindowTest, FetchThenClearAndCopy) {
  EmulatorProcess& servers = Servers::Get();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  ASSERT_TRUE(AddPicture(servers, "one.png", png));
  ASSERT_TRUE(AddPicture(servers, "二.png", png + "2"));
  const std::string site = servers.PictureBase();
  const std::string article =
      "# 窗口测试\n![一](" + site + "/one.png)\n<img src=\"" + site + "/二.png\">\n";
  std::ofstream(home_ / "article.md", std::ios::binary) << article;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "100"));
  const std::string& window = window_;

  Click(window, kFetchX, kButtonY);
  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowId("^ok$")).empty(); }, 30s))
      << "no message box; program output:\n"
      << ReadFileBytes((home_ / "program.log").string());

  const std::string shot = std::string(PELORIN_BINARY_DIR) + "/gui-window.png";
  Command({"import", "-window", "root", shot}, x_);

  // The run put the rewritten text on the clipboard.
  const std::string domain = servers.DownloadDomain();
  const std::string afterRun = Clipboard();
  // "# 窗口测试\n![一](NEW1)\n<img src=\"NEW2\">\n"
  const std::string head = "# 窗口测试\n![一](";
  ASSERT_EQ(afterRun.substr(0, head.size()), head) << afterRun;
  const size_t first = PublicAddressLength(std::string_view(afterRun).substr(head.size()), domain);
  ASSERT_NE(first, 0u) << afterRun;
  const std::string middle = ")\n<img src=\"";
  const size_t at = head.size() + first;
  ASSERT_EQ(afterRun.substr(at, middle.size()), middle) << afterRun;
  const size_t second =
      PublicAddressLength(std::string_view(afterRun).substr(at + middle.size()), domain);
  ASSERT_NE(second, 0u) << afterRun;
  EXPECT_EQ(afterRun.substr(at + middle.size() + second), "\">\n") << afterRun;

  // Without a window manager, focus the box ourselves and press Return.
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, x_);
  ASSERT_TRUE(WaitFor([&] { return WindowId("^ok$").empty(); }, 10s));

  // "复制" copies the edit box, which holds the rewritten text.
  SetClipboard("something else");
  Click(window, kCopyX, kButtonY);
  EXPECT_EQ(Clipboard(), afterRun);

  // "清空" empties the edit box; "复制" then leaves an empty text.
  Click(window, kClearX, kButtonY);
  SetClipboard("something else");
  Click(window, kCopyX, kButtonY);
  EXPECT_EQ(Clipboard(), "");

  EXPECT_TRUE(program_->Running()) << ReadFileBytes((home_ / "program.log").string());
}

// During a run the window keeps handling events ("复制" works while the run
// waits), and "获取" cannot start a second run.
TEST_F(WindowTest, WindowAnswersDuringARunAndRefusesASecondOne) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'q');
  ASSERT_TRUE(AddPicture(servers, "slow1.png", png + "1"));
  ASSERT_TRUE(AddPicture(servers, "slow2.png", png + "2"));
  const std::string site = servers.PictureBase();
  const std::string article = "![](" + site + "/slow1.png) ![](" + site + "/slow2.png)";
  std::ofstream(home_ / "article.md", std::ios::binary) << article;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "1500"));
  const std::string& window = window_;

  Click(window, kFetchX, kButtonY);
  // The run now waits after its first download.
  SetClipboard("something else");
  Click(window, kCopyX, kButtonY);
  EXPECT_EQ(Clipboard(), article) << "the window did not answer during the run";
  Click(window, kFetchX, kButtonY);
  Click(window, kFetchX, kButtonY);

  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowId("^ok$")).empty(); }, 30s))
      << ReadFileBytes((home_ / "program.log").string());
  int madeFiles = 0;
  for (const LoggedRequest& r : servers.Requests()) {
    if (r.server == "upload" && r.target.rfind("/mkfile/", 0) == 0) ++madeFiles;
  }
  EXPECT_EQ(madeFiles, 2) << "one run uploads each of the two pictures once";
}

// Closing the window while a run waits ends the run there: the program exits
// at once, nothing more is transferred and no message box appears. One
// transfer at a time, the run waits out the pace after its first download
// before any upload; several at once, the first picture may already have
// left, but the second, held by its host's pace, is never downloaded.
TEST_F(WindowTest, ClosingDuringARunEndsItAndExits) {
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE("jobs " + jobs);
    EmulatorProcess& servers = Servers::Get();
    servers.Reset();
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'c');
    ASSERT_TRUE(AddPicture(servers, "close1.png", png + "1"));
    ASSERT_TRUE(AddPicture(servers, "close2.png", png + "2"));
    const std::string site = servers.PictureBase();
    std::ofstream(home_ / "article.md", std::ios::binary)
        << "![](" + site + "/close1.png) ![](" + site + "/close2.png)";

    ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "10000", {{"PELORIN_JOBS", jobs}}));
    const std::string& window = window_;

    Click(window, kFetchX, kButtonY);  // the second download waits 10 s for the first
    ASSERT_TRUE(SendCloseRequest(display_->Name(), std::stoul(window)));

    EXPECT_EQ(program_->WaitExit(5s), 0) << ReadFileBytes((home_ / "program.log").string());
    int madeFiles = 0;
    for (const LoggedRequest& r : servers.Requests()) {
      if (jobs == "1") {
        EXPECT_NE(r.server, "upload") << r.method << " " << r.target;
      }
      EXPECT_EQ(r.target.find("close2.png"), std::string::npos) << r.server << " " << r.target;
      if (r.server == "upload" && r.target.rfind("/mkfile/", 0) == 0) ++madeFiles;
    }
    EXPECT_LE(madeFiles, 1);
  }
}

// Regression: the report of kept links grew with the list (60 links: 486 x
// 1101 pixels, its OK button off the screen) and was in English in a Chinese
// window; and when no link could be moved, neither the edit box nor the
// clipboard was written.
TEST_F(WindowTest, KeptLinksReportFitsTheScreenInChinese) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string site = servers.PictureBase();
  std::string article = "# 无法转存\n";
  for (int i = 0; i < 60; ++i)
    article += "![](" + site + "/missing-" + std::to_string(i) + ".png)\n";
  std::ofstream(home_ / "article.md", std::ios::binary) << article;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "0"));
  SetClipboard("something else");
  Click(window_, kFetchX, kButtonY);
  std::string box;
  // The report's title is only in _NET_WM_NAME, which search --name does not
  // read: find it among the program's windows by the name they report.
  const auto report = [&] {
    std::istringstream ids(
        Command({"xdotool", "search", "--onlyvisible", "--class", "Pelorin"}, x_));
    for (std::string id; std::getline(ids, id);) {
      if (Command({"xdotool", "getwindowname", id}, x_) == "Pelorin：部分图片未转存\n") return id;
    }
    return std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return !(box = report()).empty(); }, 60s))
      << "no report in Chinese; program output:\n"
      << ReadFileBytes((home_ / "program.log").string());

  EXPECT_EQ(Clipboard(), article) << "the run found links and must fill the clipboard";
  const std::string geometry = Command({"xdotool", "getwindowgeometry", "--shell", box}, x_);
  std::map<std::string, int> g;
  std::istringstream lines(geometry);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  EXPECT_GT(g["WIDTH"], 0) << geometry;
  EXPECT_LE(g["WIDTH"], 640) << geometry;
  EXPECT_LE(g["HEIGHT"], 480) << geometry;

  Command({"xdotool", "windowfocus", "--sync", box, "key", "Escape"}, x_);
  EXPECT_TRUE(WaitFor([&] { return report().empty(); }, 10s));
}

// Files and a folder dropped on the window have their articles relinked in
// place with the journal, while "获取" starts nothing; the report sums the
// run up, names the kept link with its reason and copies whole; the same
// drop again moves nothing.
TEST_F(WindowTest, DroppedFolderIsRelinkedInPlaceWithTheJournal) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'd');
  for (const char* name : {"one.png", "二.png", "three.png", "fetch.png"})
    ASSERT_TRUE(AddPicture(servers, name, png + name));
  const std::string site = servers.PictureBase();
  // The edit box holds an article of its own, which only "获取" would move.
  std::ofstream(home_ / "article.md", std::ios::binary) << "![](" << site << "/fetch.png)\n";
  const fs::path blog = home_ / "博客";
  fs::create_directories(blog / "sub");
  const std::map<fs::path, std::string> articles = {
      {blog / "a.md", "# a\n![](" + site + "/one.png)\n![](" + site + "/二.png)\n"},
      {blog / "sub" / "b.html",
       "<img src=\"" + site + "/one.png\"><img src=\"" + site + "/three.png\">\n"},
      {blog / "notes.txt", "![](" + site + "/three.png)\n"},  // not an article
      {home_ / "单篇.md", "![](" + site + "/missing.png)\n![](" + site + "/three.png)\n"},
  };
  for (const auto& [path, text] : articles) std::ofstream(path, std::ios::binary) << text;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "700"));
  const std::string report = "Pelorin：文章图片搬家报告";
  const auto uploads = [&] {
    int n = 0;
    for (const LoggedRequest& r : servers.Requests())
      n += r.server == "upload" && r.target.rfind("/mkfile/", 0) == 0;
    return n;
  };
  for (int drop = 1; drop <= 2; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    servers.ClearRequests();
    std::string error;
    ASSERT_TRUE(DropFiles(display_->Name(), std::stoul(window_), 150, 70,
                          {blog.string(), (home_ / "单篇.md").string()}, error))
        << error;
    // "获取" is greyed during the run: a click starts nothing.
    Click(window_, kFetchX, kButtonY);
    std::string box;
    ASSERT_TRUE(WaitFor([&] { return !(box = WindowTitled(report)).empty(); }, 60s))
        << "no report; program output:\n"
        << ProgramLog();
    EXPECT_TRUE(WindowId("^ok$").empty()) << "\"获取\" ran during the drop's run";
    Command({"import", "-window", "root",
             std::string(PELORIN_BINARY_DIR) + "/gui-drop-" + std::to_string(drop) + ".png"},
            x_);
    // Tab to "复制报告" and press it.
    SetClipboard("something else");
    Command({"xdotool", "windowfocus", "--sync", box, "key", "Tab", "Return"}, x_);
    std::this_thread::sleep_for(300ms);
    const std::string copied = Clipboard();
    EXPECT_THAT(copied, ::testing::StartsWith(drop == 1 ? "共 3 篇文章，改写 3 篇；转存图片 3 张"
                                                        : "共 3 篇文章，改写 0 篇；转存图片 0 张"));
    EXPECT_THAT(copied, ::testing::HasSubstr(site + "/missing.png (下载失败"));
    Command({"xdotool", "windowfocus", "--sync", box, "key", "Escape"}, x_);
    ASSERT_TRUE(WaitFor([&] { return WindowTitled(report).empty(); }, 10s));
    EXPECT_EQ(uploads(), drop == 1 ? 3 : 0) << "each picture once, and once only";
  }
  const std::string domain = servers.DownloadDomain();
  for (const auto& [path, text] : articles) {
    const std::string now = ReadFileBytes(path.string());
    if (path.extension() == ".txt") {
      EXPECT_EQ(now, text) << path;
      continue;
    }
    EXPECT_EQ(now.find(site + "/one.png"), std::string::npos) << path << ":\n" << now;
    EXPECT_EQ(now.find(site + "/three.png"), std::string::npos) << path << ":\n" << now;
    EXPECT_NE(now.find("http://" + domain + "/"), std::string::npos) << path << ":\n" << now;
  }
  EXPECT_NE(ReadFileBytes((home_ / "单篇.md").string()).find(site + "/missing.png"),
            std::string::npos)
      << "the kept link stays";
  EXPECT_TRUE(fs::exists(home_ / "data" / "pelorin" / "journal.sqlite"));
}

// Regression: the report of kept links did not close with Enter: the focus
// sat in its read-only list, which kept the key, and the window stayed
// blocked. Enter closes it wherever the focus is but on a button.
TEST_F(WindowTest, KeptLinksReportClosesWithEnter) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  std::ofstream(home_ / "article.md", std::ios::binary)
      << "![](" + servers.PictureBase() + "/missing.png)\n";
  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "0"));
  for (const char* key : {"Return", "KP_Enter"}) {
    SCOPED_TRACE(key);
    Click(window_, kFetchX, kButtonY);
    std::string box;
    ASSERT_TRUE(
        WaitFor([&] { return !(box = WindowTitled("Pelorin：部分图片未转存")).empty(); }, 30s))
        << ProgramLog() << Command({"xdotool", "search", "--onlyvisible", "--name", "."}, x_);
    // Into the list, as a user reading it would.
    Click(box, 100, 100);
    Command({"xdotool", "windowfocus", "--sync", box, "key", key}, x_);
    EXPECT_TRUE(WaitFor([&] { return WindowTitled("Pelorin：部分图片未转存").empty(); }, 10s));
  }
  EXPECT_TRUE(program_->Running()) << ProgramLog();
}

// The account check in the window: a secret key the service refuses shows
// in the run's report, then the window offers the check and tells in Chinese
// what it found; missing settings show the check's findings at once.
TEST_F(WindowTest, RefusedKeysLeadToTheAccountCheck) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'k');
  ASSERT_TRUE(AddPicture(servers, "refused.png", png));
  std::ofstream(home_ / "article.md", std::ios::binary)
      << "![](" + servers.PictureBase() + "/refused.png)\n";

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "0", {{"PELORIN_SECRET_KEY", "not-the-secret"}}));
  Click(window_, kFetchX, kButtonY);
  std::string box;
  ASSERT_TRUE(
      WaitFor([&] { return !(box = WindowTitled("Pelorin：部分图片未转存")).empty(); }, 30s))
      << ProgramLog();
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Escape"}, x_);
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowTitled("Pelorin：检查账号")).empty(); }, 10s))
      << "no offer to check the account; program output:\n"
      << ProgramLog();
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, x_);
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowTitled("Pelorin：账号检查")).empty(); }, 20s))
      << ProgramLog();
  Command({"import", "-window", "root", std::string(PELORIN_BINARY_DIR) + "/gui-account-check.png"},
          x_);
  // The findings, selected and copied from the dialog.
  SetClipboard("something else");
  Command({"xdotool", "windowfocus", "--sync", box, "key", "ctrl+a", "ctrl+c"}, x_);
  std::this_thread::sleep_for(300ms);
  const std::string findings = Clipboard();
  EXPECT_THAT(findings, ::testing::HasSubstr("存储服务拒绝了私密密钥或访问密钥")) << findings;
  EXPECT_THAT(findings, ::testing::Not(::testing::HasSubstr("not-the-secret")));
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Escape"}, x_);
  EXPECT_TRUE(WaitFor([&] { return WindowTitled("Pelorin：账号检查").empty(); }, 10s));
  EXPECT_TRUE(program_->Running()) << ProgramLog();

  // Without a secret key the run does not start; the check says what is
  // missing and where to set it.
  program_.reset();
  display_.reset();
  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "0", {{"PELORIN_SECRET_KEY", ""}}));
  Click(window_, kFetchX, kButtonY);
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowTitled("Pelorin：账号检查")).empty(); }, 20s))
      << ProgramLog();
  SetClipboard("something else");
  Command({"xdotool", "windowfocus", "--sync", box, "key", "ctrl+a", "ctrl+c"}, x_);
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(Clipboard(), ::testing::HasSubstr("未配置：私密密钥。"));
  EXPECT_THAT(Clipboard(), ::testing::HasSubstr("PELORIN_SECRET_KEY"));
}

// The window and the command line at once, sharing the picture folder: every
// new address of each serves exactly its own picture.
TEST_F(WindowTest, WindowAndCommandLineAtOnceKeepTheirOwnPictures) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string site = servers.PictureBase();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  std::map<std::string, std::string> bytes;  // site address -> picture bytes
  std::string windowArticle;
  std::string lineArticle;
  for (int i = 0; i < 8; ++i) {
    for (const char* who : {"window", "line"}) {
      const std::string name = std::string(who) + "-" + std::to_string(i) + ".png";
      bytes[site + "/" + name] = png + name + std::string(50, 'z');
      ASSERT_TRUE(AddPicture(servers, name, bytes[site + "/" + name]));
      (std::string(who) == "window" ? windowArticle : lineArticle) +=
          "![](" + site + "/" + name + ")\n";
    }
  }
  std::ofstream(home_ / "article.md", std::ios::binary) << windowArticle;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "100"));
  Click(window_, kFetchX, kButtonY);
  auto lineEnv = ProgramEnvironment(servers, display_->Name(), "100");
  lineEnv["DISPLAY"] = "";
  const ProgramResult line = RunProgram(PELORIN_PROGRAM_PATH, {"relink"}, lineEnv, lineArticle);
  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowId("^ok$")).empty(); }, 60s))
      << ReadFileBytes((home_ / "program.log").string());
  EXPECT_EQ(line.exitCode, 0) << line.err;

  httplib::Client download("http://" + servers.DownloadDomain());
  const std::string prefix = "http://" + servers.DownloadDomain();
  auto check = [&](const std::string& article, const std::string& result) {
    std::istringstream before(article);
    std::istringstream after(result);
    std::string oldLine;
    std::string newLine;
    while (std::getline(before, oldLine) && std::getline(after, newLine)) {
      const std::string old = oldLine.substr(4, oldLine.size() - 5);
      const size_t length =
          PublicAddressLength(std::string_view(newLine).substr(4), servers.DownloadDomain());
      ASSERT_NE(length, 0u) << newLine;
      auto res = download.Get(newLine.substr(4 + prefix.size(), length - prefix.size()));
      ASSERT_TRUE(res) << newLine;
      EXPECT_EQ(res->body, bytes[old]) << old << " -> " << newLine;
    }
  };
  check(windowArticle, Clipboard());
  check(lineArticle, line.out);
}

// Regression: the text that "复制" (or a run) put on the clipboard went away
// with the program; it is handed to the clipboard manager at exit.
TEST_F(WindowTest, ClipboardOutlivesTheProgram) {
  EmulatorProcess& servers = Servers::Get();
  const std::string article = "# 剪贴板\n![](http://127.0.0.1:1/kept.png)\n";
  std::ofstream(home_ / "article.md", std::ios::binary) << article;

  ASSERT_NO_FATAL_FAILURE(OpenWindow(servers, "0"));
  ClipboardManager manager(display_->Name());
  ASSERT_TRUE(manager.Started());
  Click(window_, kCopyX, kButtonY);
  ASSERT_EQ(Clipboard(), article);

  ASSERT_TRUE(SendCloseRequest(display_->Name(), std::stoul(window_)));
  EXPECT_EQ(program_->WaitExit(10s), 0) << ReadFileBytes((home_ / "program.log").string());
  EXPECT_EQ(manager.Saves(), 1);
  EXPECT_EQ(manager.SavedText(), article);
  EXPECT_EQ(Clipboard(), article);
}

}  // namespace
}  // namespace pelorin::test
