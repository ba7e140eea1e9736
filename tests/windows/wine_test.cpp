// pelorin.exe, the Windows build, run under Wine against the storage emulator
// and the picture site on 127.0.0.1: the sample article relinked on the
// command line, a folder of articles relinked in place with the journal
// (rerun, a run killed and started again, a run that finds the journal
// held), the installer and its uninstaller, and the window's smoke test on a
// virtual display (click "获取", see the message box, read the clipboard).
//
// The program is build/windows/pelorin.exe (scripts/build-windows) or the
// file PELORIN_WINDOWS_PROGRAM names, the installer the one beside it or
// the file PELORIN_WINDOWS_INSTALLER names; without them, or without Wine,
// the tests are skipped with the reason. Each test process gets a Wine prefix of its
// own in a temporary folder, with a CJK font standing in for the dialog
// fonts so the Chinese labels render.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "s3/s3_servers.h"
#include "support/desktop.h"
#include "support/program_runner.h"
#include "support/servers.h"
#include "support/x_drop.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

std::string WindowsProgram() {
  const char* given = std::getenv("PELORIN_WINDOWS_PROGRAM");
  if (given != nullptr && *given != '\0') return given;
  return std::string(PELORIN_SOURCE_DIR) + "/build/windows/pelorin.exe";
}

// A Unix path as the Windows program sees it (Wine's drive Z: is the root).
std::string OnDriveZ(const std::string& path) {
  return "Z:" + path;
}

// The sample article's pictures, in the order the article links them, and
// the path of each link on the picture site.
struct SamplePicture {
  std::string file;  // in assets/sample/pictures
  std::string path;  // linked as SITE + path
};
const std::vector<SamplePicture>& SamplePictures() {
  static const std::vector<SamplePicture> pictures = {
      {"sunrise.png", "/sunrise.png"},
      {"mountains.jpg", "/mountains.jpg"},
      {"猫.jpg", "/猫.jpg"},
      {"chart.png", "/chart.png"},
      {"leaf.png", "/_/noreferer/leaf.png"},
      {"sky.jpg", "/_/redirect/1/sky.jpg"},
  };
  return pictures;
}

std::string Unix(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Runs a program on a pseudo-terminal, for which Wine gives a Windows program
// a console: what the terminal got, and the exit status. Ctrl-C is typed
// the first time typeCtrlCWhen says yes to what the terminal got so far.
ProgramResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::function<bool(const std::string&)>& typeCtrlCWhen = {}) {
  CStringArray envp(MergedEnvironment(env));
  CStringArray argv(args);
  ProgramResult result;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv.data()[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  bool typed = false;
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<std::size_t>(n));
      } else if (!(n < 0 && errno == EINTR)) {
        break;  // EIO once the program has ended and closed the terminal
      }
    }
    if (typeCtrlCWhen && !typed && typeCtrlCWhen(result.err)) {
      typed = ::write(master, "\x03", 1) == 1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The text a terminal got, without its control sequences and line breaks:
// Wine draws its console on the terminal with sequences of its own and
// breaks lines at the terminal's width.
std::string Shown(const std::string& terminal) {
  std::string text;
  for (size_t i = 0; i < terminal.size(); ++i) {
    if (terminal[i] == '\x1b' && i + 1 < terminal.size() && terminal[i + 1] == '[') {
      i += 2;
      while (i < terminal.size() && !(terminal[i] >= '@' && terminal[i] <= '~')) ++i;
    } else if (terminal[i] != '\r' && terminal[i] != '\n') {
      text += terminal[i];
    }
  }
  return text;
}

class WineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = WindowsProgram();
    if (!fs::exists(kWine) || !fs::exists(program_)) return;
    prefix_ = std::make_unique<TempFolder>("wine");
    const std::string reg = prefix_->path() + "/fonts.reg";
    std::string fonts =
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n";
    for (const char* face : {"MS Shell Dlg", "MS Shell Dlg 2", "Tahoma"})
      fonts += std::string("\"") + face + "\"=\"Noto Sans CJK SC\"\r\n";
    WriteFileBytes(reg, fonts);
    // The first program in a new prefix creates it (several seconds).
    const ProgramResult made = RunProgram(kWine, {"regedit", reg}, WineEnvironment(), "", 180);
    prefixReady_ = made.exitCode == 0;
    if (!prefixReady_) prefixError_ = made.err;
  }
  static void TearDownTestSuite() {
    if (prefix_) RunProgram(kWineServer, {"-k"}, WineEnvironment(), "", 30);
    prefix_.reset();
  }

  void SetUp() override {
    if (!fs::exists(kWine)) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
    if (!fs::exists(program_))
      GTEST_SKIP() << program_ << " is not built (scripts/build-windows builds it)";
    ASSERT_TRUE(prefixReady_) << "the Wine prefix could not be made: " << prefixError_;
    servers_ = &Servers::Get();
    servers_->Reset();
    for (const SamplePicture& p : SamplePictures()) {
      const std::string bytes =
          ReadFileBytes(std::string(PELORIN_SOURCE_DIR) + "/assets/sample/pictures/" + p.file);
      ASSERT_FALSE(bytes.empty()) << p.file;
      ASSERT_TRUE(AddPicture(*servers_, p.file, bytes)) << p.file;
      pictures_.push_back(bytes);
    }
    site_ = servers_->PictureBase();
    std::string article =
        ReadFileBytes(std::string(PELORIN_SOURCE_DIR) + "/assets/sample/article.md");
    for (size_t at; (at = article.find("{{SITE}}")) != std::string::npos;)
      article.replace(at, 8, site_);
    article_ = article;
    // A folder named in Chinese, as on many users' machines: every path the
    // program handles must reach the file system unchanged.
    folder_ = home_.path() + "/文章";
    fs::create_directories(folder_);
    WriteFileBytes(folder_ + "/文章.md", article_);
    // The journal of the prefix's user lives as long as the prefix, but the
    // emulator forgets its objects between tests.
    fs::remove_all(LocalAppData() + "/pelorin");
  }

  // The prefix's user folder of the given kind ("Local", "Roaming").
  static std::string UserAppData(const std::string& kind) {
    for (const auto& user : fs::directory_iterator(prefix_->path() + "/prefix/drive_c/users")) {
      if (user.path().filename() != "Public" && fs::is_directory(user.path() / "AppData" / kind))
        return (user.path() / "AppData" / kind).string();
    }
    return "";
  }
  static std::string LocalAppData() { return UserAppData("Local"); }

  // The first tool of the window tests that is not installed; empty when
  // all are.
  static std::string MissingDesktopTool() {
    for (const char* tool : {"Xvfb", "xdotool", "xclip"}) {
      int status = 0;
      Command({"sh", "-c", std::string("command -v ") + tool}, {}, &status);
      if (status != 0) return tool;
    }
    return "";
  }

  int Count(const std::string& server, const std::string& prefix) const {
    int n = 0;
    for (const LoggedRequest& r : servers_->Requests()) {
      if (r.server == server && r.target.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // A small site of four articles under folder, each linking some of the
  // sample pictures (one in a sub-folder, one named in Chinese).
  std::vector<std::string> MakeSite(const std::string& folder) const {
    const std::vector<std::string> names = {"/a0.md", "/随笔.md", "/sub/a2.markdown", "/a3.html"};
    for (size_t k = 0; k < names.size(); ++k) {
      std::string text = "# article " + std::to_string(k) + "\n";
      for (size_t n = 0; n < SamplePictures().size(); ++n) {
        if ((n + k) % 2 == 0) text += "![](" + site_ + SamplePictures()[n].path + ")\n";
      }
      fs::create_directories(fs::path(folder + names[k]).parent_path());
      WriteFileBytes(folder + names[k], text);
    }
    return names;
  }

  static std::map<std::string, std::string> WineEnvironment() {
    return {{"WINEPREFIX", prefix_->path() + "/prefix"},
            {"WINEDEBUG", "-all"},
            // Wine's Recycle Bin is the desktop trash of the data folder.
            {"XDG_DATA_HOME", prefix_->path() + "/data"},
            // No installers for components the program does not use, and no
            // desktop entries for the Start menu's shortcuts.
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"WINEARCH", "win64"}};
  }

  std::map<std::string, std::string> ProgramEnvironment() const {
    std::map<std::string, std::string> env = WineEnvironment();
    env.merge(ProgramAccountEnvironment(*servers_, "10"));
    env.insert({"PELORIN_PICTURE_DIR", OnDriveZ(folder_ + "/图片")});
    return env;
  }

  // Checks that relinked is the sample article with every picture link
  // replaced by a public address of the emulator whose bytes are the
  // picture's, and nothing else changed.
  void ExpectRelinked(const std::string& relinked) { ExpectRelinkedFrom(article_, relinked); }

  // The same for any original whose links to the picture site name sample
  // pictures.
  // domain is where the public addresses point ("host[:port]", optionally
  // followed by a path; its objects then must carry a picture's
  // Content-Type); empty: the emulator's download domain.
  void ExpectRelinkedFrom(const std::string& original, const std::string& relinked,
                          std::string domain = "") {
    const bool typed = !domain.empty();
    if (domain.empty()) domain = servers_->DownloadDomain();
    const std::string host = domain.substr(0, domain.find('/'));
    httplib::Client download("http://" + host);
    size_t i = 0;
    size_t j = 0;
    for (size_t at; (at = original.find(site_, i)) != std::string::npos;) {
      size_t k = 0;
      while (k < SamplePictures().size() &&
             original.compare(at + site_.size(), SamplePictures()[k].path.size(),
                              SamplePictures()[k].path) != 0)
        ++k;
      ASSERT_LT(k, SamplePictures().size()) << "no sample picture at " << original.substr(at);
      const std::string old = site_ + SamplePictures()[k].path;
      ASSERT_EQ(relinked.substr(j, at - i), original.substr(i, at - i)) << "before " << old;
      j += at - i;
      const size_t length = PublicAddressLength(std::string_view(relinked).substr(j), domain);
      ASSERT_NE(length, 0u) << "no public address in place of " << old << ":\n" << relinked;
      const std::string address = relinked.substr(j, length);
      auto got = download.Get(address.substr(("http://" + host).size()));
      ASSERT_TRUE(got) << address;
      EXPECT_EQ(got->status, 200) << address;
      if (typed) {
        EXPECT_EQ(got->get_header_value("Content-Type").rfind("image/", 0), 0u) << address;
      }
      EXPECT_TRUE(got->body == pictures_[k]) << address << " does not hold " << old;
      j += length;
      i = at + old.size();
    }
    EXPECT_EQ(relinked.substr(j), original.substr(i));
  }

  static std::string program_;
  static std::unique_ptr<TempFolder> prefix_;
  static bool prefixReady_;
  static std::string prefixError_;

  TempFolder home_{"wine-home"};
  EmulatorProcess* servers_ = nullptr;
  std::string site_;
  std::string folder_;
  std::string article_;
  std::vector<std::string> pictures_;
};

std::string WineTest::program_;
std::unique_ptr<TempFolder> WineTest::prefix_;
bool WineTest::prefixReady_ = false;
std::string WineTest::prefixError_;

TEST_F(WineTest, RelinksTheSampleArticle) {
  const std::string out = folder_ + "/结果.md";
  WriteFileBytes(out, "an earlier result, to be replaced");
  const ProgramResult run =
      RunProgram(kWine, {program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)},
                 ProgramEnvironment(), "", 180);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("ok"), std::string::npos) << run.err;
  ExpectRelinked(ReadFileBytes(out));
  size_t downloaded = 0;
  for (const auto& entry : fs::directory_iterator(folder_ + "/图片"))
    downloaded += entry.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(downloaded, SamplePictures().size()) << "the pictures belong in the folder named";
}

// backend = s3: the CNG signer's requests pass the verifying front (every
// signature recomputed by botocore) and the objects read back from s3rver.
TEST_F(WineTest, RelinksTheSampleArticleIntoAnS3Bucket) {
  const s3::test::S3Servers* bucket = s3::test::S3Servers::Get();
  ASSERT_NE(bucket, nullptr) << s3::test::S3Servers::error();
  const std::string publicBase = bucket->upstream() + "/" + s3::test::kBucket;
  std::map<std::string, std::string> env = WineEnvironment();
  env.insert({{"PELORIN_BACKEND", "s3"},
              {"PELORIN_ENDPOINT", bucket->endpoint()},
              {"PELORIN_BUCKET", s3::test::kBucket},
              {"PELORIN_ACCESS_KEY", s3::test::kAccessKey},
              {"PELORIN_SECRET_KEY", s3::test::kSecretKey},
              {"PELORIN_SESSION_TOKEN", s3::test::kSessionToken},
              {"PELORIN_PUBLIC_URL", publicBase},
              {"PELORIN_PACE_MS", "10"},
              {"PELORIN_PICTURE_DIR", OnDriveZ(folder_ + "/图片")}});
  const std::string out = folder_ + "/结果.md";
  const ProgramResult run =
      RunProgram(kWine, {program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)},
                 env, "", 180);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(bucket->Log().find(" 403\n"), std::string::npos) << bucket->Log();
  ExpectRelinkedFrom(article_, ReadFileBytes(out),
                     publicBase.substr(std::string("http://").size()));
}

// A Windows user keeps the account in %APPDATA%\pelorin\config; with no
// setting in the environment, the program finds it there and relinks. (Wine
// sets APPDATA to the prefix's own user folder and passes no HOME.)
TEST_F(WineTest, SettingsComeFromTheUserFileInTheApplicationFolder) {
  const std::string roaming = UserAppData("Roaming");
  ASSERT_FALSE(roaming.empty()) << "no user folder in the Wine prefix";
  std::string file;
  for (const auto& [name, value] : ProgramAccountEnvironment(*servers_, "10")) {
    std::string key = name.substr(std::string("PELORIN_").size());
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    file += key + " = " + value + "\r\n";
  }
  fs::create_directories(roaming + "/pelorin");
  WriteFileBytes(roaming + "/pelorin/config", file);
  std::map<std::string, std::string> env = WineEnvironment();
  env["PELORIN_PICTURE_DIR"] = OnDriveZ(folder_ + "/图片");
  env["XDG_CONFIG_HOME"] = "";

  const std::string out = folder_ + "/结果.md";
  const ProgramResult run =
      RunProgram(kWine, {program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)},
                 env, "", 180);
  fs::remove_all(roaming + "/pelorin");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ExpectRelinked(ReadFileBytes(out));
}

// As in the original program, a run starts by moving the pictures of
// earlier runs out of the picture folder, to the Recycle Bin; other files
// stay.
TEST_F(WineTest, ARunClearsThePicturesOfEarlierRuns) {
  const std::string pictures = folder_ + "/图片";
  fs::create_directories(pictures);
  WriteFileBytes(pictures + "/20000101000000.png", "of an earlier run");
  WriteFileBytes(pictures + "/20000101000000_3.png", "of an earlier run");
  WriteFileBytes(pictures + "/mine.png", "the user's own");
  const std::string out = folder_ + "/结果.md";
  const ProgramResult r =
      RunProgram(kWine, {program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)},
                 ProgramEnvironment(), "", 180);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ExpectRelinked(ReadFileBytes(out));
  EXPECT_FALSE(fs::exists(pictures + "/20000101000000.png"));
  EXPECT_FALSE(fs::exists(pictures + "/20000101000000_3.png"));
  EXPECT_EQ(ReadFileBytes(pictures + "/mine.png"), "the user's own");
}

// Runs one after another in the same second take the same picture names
// again (the folder was cleared); the bucket holds them already, so each
// picture moves on to a free name, renaming its file in the folder named in
// Chinese.
TEST_F(WineTest, RunsInTheSameSecondMoveOnToFreeNames) {
  for (int run = 1; run <= 3; ++run) {
    const std::string out = folder_ + "/结果" + std::to_string(run) + ".md";
    const ProgramResult r =
        RunProgram(kWine, {program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)},
                   ProgramEnvironment(), "", 180);
    ASSERT_EQ(r.exitCode, 0) << "run " << run << ": " << r.err;
    ExpectRelinked(ReadFileBytes(out));
  }
}

// A file named in Chinese, in a folder named in Chinese, goes up as it is.
TEST_F(WineTest, UploadsAFileNamedInChinese) {
  WriteFileBytes(folder_ + "/日出.png", pictures_.front());
  const ProgramResult r = RunProgram(
      kWine, {program_, "upload", OnDriveZ(folder_ + "/日出.png"), "--key", "sunrise.png"},
      ProgramEnvironment(), "", 180);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  httplib::Client download("http://" + servers_->DownloadDomain());
  auto got = download.Get("/sunrise.png");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body == pictures_.front());
}

// A folder of articles, in a folder named in Chinese, relinked in place with
// no Unix path the program could use: the journal goes to the local
// application folder, and a second run moves nothing.
TEST_F(WineTest, InPlaceRunKeepsItsJournalAndASecondRunMovesNothing) {
  const std::string blog = folder_ + "/博客";
  const std::vector<std::string> names = MakeSite(blog);
  std::vector<std::string> originals;
  for (const std::string& name : names) originals.push_back(ReadFileBytes(blog + name));
  const std::vector<std::string> args = {program_, "relink", "--in-place", OnDriveZ(blog)};

  const ProgramResult first = RunProgram(kWine, args, ProgramEnvironment(), "", 180);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.err.find("articles: 4, changed: 4"), std::string::npos) << first.err;
  for (size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    ExpectRelinkedFrom(originals[k], ReadFileBytes(blog + names[k]));
  }
  EXPECT_EQ(Count("upload", "/mkfile/"), static_cast<int>(SamplePictures().size()))
      << "each picture once";
  EXPECT_TRUE(fs::exists(LocalAppData() + "/pelorin/journal.sqlite"))
      << "the journal belongs in %LOCALAPPDATA%\\pelorin";

  std::vector<std::string> relinked;
  for (const std::string& name : names) relinked.push_back(ReadFileBytes(blog + name));
  servers_->ClearRequests();
  const ProgramResult second = RunProgram(kWine, args, ProgramEnvironment(), "", 180);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(Count("upload", "/"), 0) << second.err;
  EXPECT_EQ(Count("pictures", "/"), 0) << second.err;
  for (size_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(ReadFileBytes(blog + names[k]), relinked[k]) << names[k];
}

// A run killed in the middle (the process ends at once, its file lock with
// it) and started again ends as an uninterrupted run does; meanwhile a
// second run finds the journal held, waits and says so.
TEST_F(WineTest, KilledInPlaceRunStartedAgainEndsAsAnUninterruptedOne) {
  const std::string killed = folder_ + "/中断";
  const std::string whole = folder_ + "/完整";
  const std::vector<std::string> names = MakeSite(killed);
  MakeSite(whole);
  const std::vector<std::string> args = {program_,         "relink", "--in-place",
                                         OnDriveZ(killed), "--keys", "content"};
  // A pause after each download, long enough to catch the run in the middle.
  std::map<std::string, std::string> slow = ProgramEnvironment();
  slow["PELORIN_PACE_MS"] = "2000";
  std::vector<std::string> wineArgs = {kWine};
  wineArgs.insert(wineArgs.end(), args.begin(), args.end());
  Child slowRun(wineArgs, slow, home_.path() + "/slow.log");
  ASSERT_TRUE(slowRun.Started());
  ASSERT_TRUE(WaitFor([&] { return Count("upload", "/mkfile/") >= 1; }, 120s))
      << ReadFileBytes(home_.path() + "/slow.log");

  const ProgramResult busy = RunProgram(kWine, args, ProgramEnvironment(), "", 180);
  EXPECT_EQ(busy.exitCode, 2) << busy.err;
  EXPECT_NE(busy.err.find("another run is using the journal"), std::string::npos) << busy.err;

  slowRun.Kill();
  const int storedBeforeKill = Count("upload", "/mkfile/");
  ASSERT_LT(storedBeforeKill, static_cast<int>(SamplePictures().size()))
      << "the kill came too late to test anything";

  const ProgramResult resumed = RunProgram(kWine, args, ProgramEnvironment(), "", 180);
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_LE(Count("upload", "/mkfile/"), static_cast<int>(SamplePictures().size()) + 1)
      << "what was stored before the kill is not stored again (one upload may have been cut "
         "before its record)";

  // The uninterrupted run, with a journal of its own.
  const ProgramResult uninterrupted =
      RunProgram(kWine,
                 {program_, "relink", "--in-place", OnDriveZ(whole), "--keys", "content",
                  "--journal", OnDriveZ(home_.path() + "/其他.sqlite")},
                 ProgramEnvironment(), "", 180);
  ASSERT_EQ(uninterrupted.exitCode, 0) << uninterrupted.err;
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFileBytes(killed + name), ReadFileBytes(whole + name)) << name;
    EXPECT_EQ(ReadFileBytes(killed + name).find(site_), std::string::npos) << name;
  }
}

// On a console, the program's UTF-8 reaches the screen as the characters it
// means whatever the console's code page (cmd's chcp sets it; Wine's console
// writes what it shows to its terminal in UTF-8); to a pipe the same message
// goes as UTF-8 bytes.
TEST_F(WineTest, ChineseNamesReachAConsoleOfAnyCodePageAndAPipeAlike) {
  std::map<std::string, std::string> env = ProgramEnvironment();
  env["LC_ALL"] = "C.UTF-8";
  env["LANGUAGE"] = "";
  const auto windowsPath = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
  };
  const std::string missing = windowsPath(folder_ + "/缺少的文章.md");
  const std::string out = windowsPath(folder_ + "/结果.md");
  for (const char* codePage : {"936", "65001", "437"}) {
    const ProgramResult console =
        RunOnTerminal({kWine, "cmd", "/c",
                       std::string("chcp ") + codePage + " & " + windowsPath(program_) +
                           " relink " + missing + " -o " + out},
                      env);
    EXPECT_EQ(console.exitCode, 2) << codePage << ": " << console.err;
    EXPECT_NE(Shown(console.err).find("cannot read " + missing), std::string::npos)
        << codePage << ": " << console.err;
  }

  const ProgramResult pipe =
      RunProgram(kWine, {program_, "relink", missing, "-o", out}, env, "", 180);
  EXPECT_EQ(pipe.exitCode, 2) << pipe.err;
  EXPECT_NE(pipe.err.find("cannot read " + missing + "\n"), std::string::npos) << pipe.err;
}

// The command line speaks the user's UI language (Wine takes it from the
// Unix locale): Chinese for every Chinese one, from the catalogue built into
// the program; English for any other.
TEST_F(WineTest, MessagesFollowTheUiLanguage) {
  // An ASCII name: Wine reads a program's arguments in the locale's
  // character set, and this machine need not have the Chinese locales.
  const std::string missing = OnDriveZ(home_.path() + "/missing.md");
  struct Case {
    const char* locale;
    const char* expected;
  } cases[] = {
      {"zh_CN.UTF-8", "无法读取 "},
      {"zh_TW.UTF-8", "无法读取 "},
      {"de_DE.UTF-8", "cannot read "},
      {"C.UTF-8", "cannot read "},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = ProgramEnvironment();
    env["LC_ALL"] = c.locale;
    env["LANGUAGE"] = "";
    const ProgramResult r =
        RunProgram(kWine, {program_, "relink", missing, "-o", OnDriveZ(home_.path() + "/out.md")},
                   env, "", 180);
    EXPECT_EQ(r.exitCode, 2) << c.locale << ": " << r.err;
    EXPECT_NE(r.err.find(c.expected + missing), std::string::npos) << c.locale << ": " << r.err;
  }
}

// On a console the progress line redraws itself in place, and Ctrl-C ends
// the run at its next step: nothing written, the status of an interruption.
TEST_F(WineTest, ConsoleShowsTheProgressLineAndCtrlCEndsTheRun) {
  std::map<std::string, std::string> env = ProgramEnvironment();
  env["LC_ALL"] = "C.UTF-8";
  env["LANGUAGE"] = "";
  env["PELORIN_JOBS"] = "1";
  const std::string out = folder_ + "/结果.md";
  const std::vector<std::string> args = {
      kWine, program_, "relink", OnDriveZ(folder_ + "/文章.md"), "-o", OnDriveZ(out)};
  const ProgramResult whole = RunOnTerminal(args, env);
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_NE(Shown(whole.err).find("/6 pictures"), std::string::npos) << whole.err;
  ExpectRelinked(ReadFileBytes(out));

  fs::remove(out);
  env["PELORIN_PACE_MS"] = "3000";
  const ProgramResult stopped = RunOnTerminal(args, env, [](const std::string& soFar) {
    return Shown(soFar).find("1/6") != std::string::npos;
  });
  EXPECT_EQ(stopped.exitCode, 128 + SIGINT) << stopped.err;
  EXPECT_NE(Shown(stopped.err).find("interrupted"), std::string::npos) << stopped.err;
  EXPECT_FALSE(fs::exists(out));
}

// The installer scripts/build-windows makes beside the program, or the file
// PELORIN_WINDOWS_INSTALLER names; empty when there is none.
std::string WindowsInstaller(const std::string& program) {
  const char* given = std::getenv("PELORIN_WINDOWS_INSTALLER");
  if (given != nullptr && *given != '\0') return given;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view suffix = "-windows-x86_64.exe";
    if (name.rfind("pelorin-", 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return entry.path().string();
  }
  return "";
}

// Every file and folder under root, as paths relative to it, but those
// under the folders named in skipped.
std::set<std::string> Tree(const std::string& root, const std::vector<std::string>& skipped) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (std::find(skipped.begin(), skipped.end(), relative) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    found.insert(relative);
  }
  return found;
}

// The installer run silently for the prefix's user, twice: as it comes (the
// program, its Start-menu entry with the icon, its entry in the list of
// installed programs, PATH untouched) and with /PATH (pelorin found on the
// user's PATH). Each time the installed program prints its version and
// relinks a folder in place, with its pictures beside it and its journal in
// the user's folder; then the uninstaller, silently, takes back everything it
// installed: the user's own PATH entry stays, and so do the user's settings
// and journal unless /PURGE asks for them to go too.
TEST_F(WineTest, InstallerInstallsForTheUserAndTheUninstallerTakesItBack) {
  const std::string installer = WindowsInstaller(program_);
  if (installer.empty()) GTEST_SKIP() << "no installer beside " << program_;
  const std::string local = LocalAppData();
  const std::string roaming = UserAppData("Roaming");
  ASSERT_FALSE(local.empty() || roaming.empty()) << "no user folder in the Wine prefix";
  const std::string user = fs::path(local).parent_path().parent_path().string();
  const std::string installed = local + "/Programs/Pelorin";
  const std::string shortcut =
      roaming + "/Microsoft/Windows/Start Menu/Programs/Pelorin 图片搬家.lnk";
  const std::string uninstallKey =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin";
  const std::string installedOnC =
      "C:\\users\\" + fs::path(user).filename().string() + "\\AppData\\Local\\Programs\\Pelorin";

  // A registry value as `reg query` prints it; empty when there is none.
  const auto registryValue = [&](const std::string& key, const std::string& name) {
    const ProgramResult r =
        RunProgram(kWine, {"reg", "query", key, "/v", name}, WineEnvironment(), "", 60);
    std::istringstream lines(Unix(r.out));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      std::string type;
      words >> first >> type;
      if (first == name && type.rfind("REG_", 0) == 0) {
        std::string value;
        std::getline(words >> std::ws, value);
        return value;
      }
    }
    return std::string();
  };
  // The user's own PATH, which neither the installer nor the uninstaller
  // may change but for the one entry.
  ASSERT_EQ(RunProgram(kWine,
                       {"reg", "add", "HKCU\\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ",
                        "/d", "C:\\mine", "/f"},
                       WineEnvironment(), "", 60)
                .exitCode,
            0);
  // Wine's own temporary files and the user data, looked at on their own.
  const std::vector<std::string> skipped = {"AppData/Local/Temp", "Temp", "AppData/Local/pelorin",
                                            "AppData/Roaming/pelorin"};
  const std::set<std::string> before = Tree(user, skipped);

  struct Round {
    const char* name;
    std::vector<std::string> installOptions;
    bool onPath;
    std::vector<std::string> uninstallOptions;
    bool keepsUserData;
  } rounds[] = {
      {"as it comes", {"/S"}, false, {"/S"}, true},
      {"on the PATH, user data removed", {"/S", "/PATH"}, true, {"/S", "/PURGE"}, false},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    std::vector<std::string> install = {installer};
    install.insert(install.end(), round.installOptions.begin(), round.installOptions.end());
    const ProgramResult installing = RunProgram(kWine, install, WineEnvironment(), "", 180);
    ASSERT_EQ(installing.exitCode, 0) << installing.err;
    EXPECT_TRUE(fs::exists(installed + "/pelorin.exe"));
    EXPECT_TRUE(fs::exists(installed + "/Uninstall.exe"));
    // The entry starts the program and takes its icon from it (Wine writes
    // the shortcut's target and icon paths as UTF-16).
    const std::string link = ReadFileBytes(shortcut);
    const std::string program16 = std::string("p\0e\0l\0o\0r\0i\0n\0.\0e\0x\0e\0", 22);
    EXPECT_NE(link.find(program16), std::string::npos) << "no Start-menu entry " << shortcut;
    EXPECT_NE(link.find(program16), link.rfind(program16))
        << "the entry has no icon of the program";
    EXPECT_EQ(registryValue(uninstallKey, "UninstallString"),
              "\"" + installedOnC + "\\Uninstall.exe\"");
    EXPECT_EQ(registryValue("HKCU\\Environment", "Path"),
              round.onPath ? "C:\\mine;" + installedOnC : "C:\\mine");

    const ProgramResult version =
        RunProgram(kWine, {installed + "/pelorin.exe", "--version"}, WineEnvironment(), "", 60);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out.rfind("pelorin ", 0), 0u) << version.out;
    if (round.onPath) {
      // A new process finds the program by its name alone.
      const ProgramResult byName =
          RunProgram(kWine, {"cmd", "/c", "pelorin --version"}, WineEnvironment(), "", 60);
      EXPECT_EQ(byName.out, version.out) << byName.err;
    }

    // A relink from the installed place: no picture folder set, so the
    // pictures go beside the program, and the journal to the user's folder.
    const std::string blog = folder_ + "/博客-" + std::to_string(&round - rounds);
    const std::vector<std::string> names = MakeSite(blog);
    std::vector<std::string> originals;
    for (const std::string& name : names) originals.push_back(ReadFileBytes(blog + name));
    std::map<std::string, std::string> env = ProgramEnvironment();
    env.erase("PELORIN_PICTURE_DIR");
    const ProgramResult relink = RunProgram(
        kWine, {installed + "/pelorin.exe", "relink", "--in-place", OnDriveZ(blog)}, env, "", 180);
    ASSERT_EQ(relink.exitCode, 0) << relink.err;
    for (size_t k = 0; k < names.size(); ++k) {
      SCOPED_TRACE(names[k]);
      ExpectRelinkedFrom(originals[k], ReadFileBytes(blog + names[k]));
    }
    EXPECT_FALSE(fs::is_empty(installed + "/png")) << "the pictures belong beside the program";
    EXPECT_TRUE(fs::exists(local + "/pelorin/journal.sqlite"));
    fs::create_directories(roaming + "/pelorin");
    WriteFileBytes(roaming + "/pelorin/config", "# the user's settings\r\n");

    // Started as the list of installed programs starts it.
    std::vector<std::string> uninstall = {installedOnC + "\\Uninstall.exe"};
    uninstall.insert(uninstall.end(), round.uninstallOptions.begin(), round.uninstallOptions.end());
    const ProgramResult uninstalling = RunProgram(kWine, uninstall, WineEnvironment(), "", 180);
    EXPECT_EQ(uninstalling.exitCode, 0) << uninstalling.err;
    // The uninstaller goes on as a copy of itself in the temporary folder:
    // it has ended when the prefix's last process has.
    RunProgram(kWineServer, {"-w"}, WineEnvironment(), "", 120);
    // On a loaded machine the copy may start only after that wait began:
    // give it a while to finish, then judge.
    for (int i = 0; i < 120 && fs::exists(installed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      RunProgram(kWineServer, {"-w"}, WineEnvironment(), "", 120);
    }

    EXPECT_FALSE(fs::exists(installed)) << "the program's folder is left behind";
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(registryValue(uninstallKey, "DisplayName"), "");
    EXPECT_EQ(registryValue("HKCU\\Environment", "Path"), "C:\\mine");
    EXPECT_EQ(fs::exists(roaming + "/pelorin/config"), round.keepsUserData);
    EXPECT_EQ(fs::exists(local + "/pelorin/journal.sqlite"), round.keepsUserData);
    std::set<std::string> after = Tree(user, skipped);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    EXPECT_TRUE(added.empty()) << "left behind: " << ::testing::PrintToString(added);
  }
}

// A folder dropped on the window (Wine turns the X drop into WM_DROPFILES)
// has its articles relinked in place with the journal; the report names
// what was done, and "复制报告" copies it.
TEST_F(WineTest, FolderDroppedOnTheWindowIsRelinkedInPlace) {
  if (const std::string tool = MissingDesktopTool(); !tool.empty())
    GTEST_SKIP() << tool << " is not installed (scripts/install-deps adds it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  const std::map<std::string, std::string> x = {{"DISPLAY", display.Name()}};
  std::map<std::string, std::string> env = ProgramEnvironment();
  env["DISPLAY"] = display.Name();
  // The prefix's desktop takes its display when Wine starts: start anew.
  RunProgram(kWineServer, {"-k"}, WineEnvironment(), "", 30);
  RunProgram(kWineServer, {"-w"}, WineEnvironment(), "", 30);
  const std::string blog = folder_ + "/博客";
  const std::vector<std::string> names = MakeSite(blog);
  std::vector<std::string> originals;
  for (const std::string& name : names) originals.push_back(ReadFileBytes(blog + name));
  // An article whose picture cannot be fetched: its link is kept and listed.
  const std::string unreachable = "![](" + site_ + "/missing.png)\n";
  WriteFileBytes(blog + "/缺图.md", unreachable);
  const std::string log = home_.path() + "/program.log";
  Child program({kWine, program_, "window"}, env, log);
  ASSERT_TRUE(program.Started());

  const auto windowTitled = [&](const std::string& title) {
    std::istringstream ids(Command({"xdotool", "search", "--onlyvisible", "--name", "."}, x));
    for (std::string id; std::getline(ids, id);) {
      if (Command({"xdotool", "getwindowname", id}, x) == title + "\n") return id;
    }
    return std::string();
  };
  std::string window;
  ASSERT_TRUE(WaitFor([&] { return !(window = windowTitled("Pelorin")).empty(); }, 60s))
      << ReadFileBytes(log);
  std::this_thread::sleep_for(1s);

  std::string error;
  ASSERT_TRUE(DropFiles(display.Name(), std::stoul(window), 150, 70, {blog}, error)) << error;
  std::string box;
  ASSERT_TRUE(
      WaitFor([&] { return !(box = windowTitled("Pelorin：文章图片搬家报告")).empty(); }, 120s))
      << "no report; program output:\n"
      << ReadFileBytes(log);
  Command({"import", "-window", "root", std::string(PELORIN_BINARY_DIR) + "/wine-drop.png"}, x);
  // Tab from the list to "复制报告" and press it.
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Tab", "Return"}, x);
  std::this_thread::sleep_for(500ms);
  const std::string copied = Unix(Command({"xclip", "-o", "-selection", "clipboard"}, x));
  EXPECT_EQ(copied.rfind("共 5 篇文章，改写 4 篇", 0), 0u) << copied;
  EXPECT_NE(copied.find("\n" + site_ + "/missing.png (下载失败"), std::string::npos) << copied;
  Command({"xdotool", "windowfocus", "--sync", box, "key", "Escape"}, x);
  EXPECT_TRUE(WaitFor([&] { return windowTitled("Pelorin：文章图片搬家报告").empty(); }, 10s));
  EXPECT_TRUE(program.Running()) << ReadFileBytes(log);

  for (size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    ExpectRelinkedFrom(originals[k], ReadFileBytes(blog + names[k]));
  }
  EXPECT_EQ(ReadFileBytes(blog + "/缺图.md"), unreachable);
  EXPECT_EQ(Count("upload", "/mkfile/"), static_cast<int>(SamplePictures().size()))
      << "each picture once";
  EXPECT_TRUE(fs::exists(LocalAppData() + "/pelorin/journal.sqlite"));
}

// The window at the screen's DPI (Wine's LogPixels): 96, and 144 (150 %),
// where every size of the window and its controls is half as large again.
class WineWindowTest : public WineTest, public ::testing::WithParamInterface<int> {
 protected:
  int Scale(int pixelsAt96) const { return pixelsAt96 * GetParam() / 96; }
};

TEST_P(WineWindowTest, FetchShowsTheMessageAndFillsTheClipboard) {
  if (const std::string tool = MissingDesktopTool(); !tool.empty())
    GTEST_SKIP() << tool << " is not installed (scripts/install-deps adds it)";
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  const std::map<std::string, std::string> x = {{"DISPLAY", display.Name()}};
  std::map<std::string, std::string> env = ProgramEnvironment();
  env["DISPLAY"] = display.Name();
  const std::string reg = home_.path() + "/dpi.reg";
  char dpi[16];
  std::snprintf(dpi, sizeof dpi, "%08x", GetParam());
  WriteFileBytes(reg, std::string("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n"
                                  "\"LogPixels\"=dword:") +
                          dpi + "\r\n");
  ASSERT_EQ(RunProgram(kWine, {"regedit", reg}, WineEnvironment(), "", 60).exitCode, 0);
  // The prefix's desktop takes its display and DPI when Wine starts: start
  // anew.
  RunProgram(kWineServer, {"-k"}, WineEnvironment(), "", 30);
  RunProgram(kWineServer, {"-w"}, WineEnvironment(), "", 30);
  const std::string log = home_.path() + "/program.log";
  Child program({kWine, program_, "window", OnDriveZ(folder_ + "/文章.md")}, env, log);
  ASSERT_TRUE(program.Started());

  auto windowId = [&](const std::string& name) {
    std::istringstream lines(Command({"xdotool", "search", "--onlyvisible", "--name", name}, x));
    std::string first;
    std::getline(lines, first);
    return first;
  };
  std::string window;
  ASSERT_TRUE(WaitFor([&] { return !(window = windowId("^Pelorin$")).empty(); }, 60s))
      << ReadFileBytes(log);
  std::this_thread::sleep_for(1s);

  // Wine's window is the client area: the frame's 342 x 262, scaled, less
  // the borders and the caption.
  const std::string geometry = Command({"xdotool", "getwindowgeometry", window}, x);
  int width = 0;
  int height = 0;
  const size_t at = geometry.find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height), 2) << geometry;
  EXPECT_GE(width, Scale(342) - Scale(24)) << geometry;
  EXPECT_LE(width, Scale(342)) << geometry;
  EXPECT_GE(height, Scale(262) - Scale(60)) << geometry;
  EXPECT_LE(height, Scale(262)) << geometry;

  // The button's centre in the window's own pixels: where it is only when
  // the controls were scaled too.
  Command({"xdotool", "mousemove", "--window", window, std::to_string(Scale(164)),
           std::to_string(Scale(175)), "click", "1"},
          x);
  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = windowId("^ok$")).empty(); }, 60s))
      << "no message box; program output:\n"
      << ReadFileBytes(log);
  Command({"import", "-window", "root",
           std::string(PELORIN_BINARY_DIR) + "/wine-window-" + std::to_string(GetParam()) + ".png"},
          x);

  ExpectRelinked(Unix(Command({"xclip", "-o", "-selection", "clipboard"}, x)));

  Command({"xdotool", "windowfocus", "--sync", box, "key", "Return"}, x);
  EXPECT_TRUE(WaitFor([&] { return windowId("^ok$").empty(); }, 10s));
  EXPECT_TRUE(program.Running()) << ReadFileBytes(log);

  // The window recorded what it moved in the journal of the command line,
  // which now moves nothing for the same article, while the window is open.
  const std::string again = home_.path() + "/again";
  fs::create_directories(again);
  WriteFileBytes(again + "/文章.md", article_);
  servers_->ClearRequests();
  const ProgramResult inPlace = RunProgram(
      kWine, {program_, "relink", "--in-place", OnDriveZ(again)}, ProgramEnvironment(), "", 180);
  EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
  EXPECT_EQ(Count("upload", "/"), 0) << inPlace.err;
  ExpectRelinked(ReadFileBytes(again + "/文章.md"));
}

INSTANTIATE_TEST_SUITE_P(Dpi, WineWindowTest, ::testing::Values(96, 144));

}  // namespace
}  // namespace pelorin::test
