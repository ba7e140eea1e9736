// `pelorin verify` and relink's --only-hosts / --skip-hosts through the
// program, against the storage emulator and the picture site: a relinked
// site whose every address is alive, then an object removed from the
// bucket and a picture changed at its source, each reported with the
// articles and lines that link it; the choice of addresses; an article on
// standard input whose host refuses HEAD; and which links a relink moves
// when hosts are chosen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Runs the built program as a child process (RunProgram with PELORIN_PROGRAM_PATH) in a temporary
// home whose environment points at the shared emulator. It checks verify's text, JSON and HTML
// reports and relink's host filters. RelinkedSite builds a three-article site whose links, apart
// from the excluded draft's, are moved to the bucket. Tests then delete objects or change source
// pictures and read the exit codes, the output and the emulator's request log. The HTML test
// renders the report in headless Chromium with networking blocked and finds colours in the
// screenshot with ImageMagick's convert, so it needs both programs at the /usr/bin paths shown.
std::string Picture(int n, int extra = 0) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "verified picture " + std::to_string(n) +
         std::string(static_cast<size_t>(100 + n + extra), 'v');
}

// Counts newline characters only, so a last line without a newline is not counted.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class VerifyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    // Four source pictures, v1.png to v4.png, each 100 + n filler bytes long, so every one has its
    // own content key.
    for (int n = 1; n <= 4; ++n) {
      ASSERT_TRUE(AddPicture(*servers_, "v" + std::to_string(n) + ".png", Picture(n)));
    }
  }

  std::string Site(int n) const {
    return servers_->PictureBase() + "/v" + std::to_string(n) + ".png";
  }
  // The address a content-keyed relink gives picture n: the download domain followed by the
  // content key of its bytes.
  std::string Public(int n) const {
    return "http://" + servers_->DownloadDomain() + "/" + PngContentKey(Picture(n));
  }
  std::string PictureHost() const { return servers_->PictureBase().substr(7); }

  // A site of three articles, relinked but for the draft, which still links
  // its picture at the source. Returns the site's real path.
  std::string RelinkedSite(const TempFolder& home) {
    // a.md links v1 and v2, posts/b.md links v2 and v3, and the excluded draft links v3. After the
    // relink the distinct addresses are the bucket copies of v1, v2 and v3 plus v3 at its source,
    // which is why an untouched site reports 4.
    const std::string site = home.path() + "/site";
    fs::create_directories(site + "/posts");
    WriteFileBytes(site + "/a.md", "# A\n![](" + Site(1) + ")\n\n![](" + Site(2) + ")\n");
    WriteFileBytes(site + "/posts/b.md",
                   "intro\n<img src=\"" + Site(2) + "\">\nmore\n![](" + Site(3) + ")\n");
    WriteFileBytes(site + "/draft.md", "![](" + Site(3) + ")\n");
    const ProgramResult r =
        Run({"relink", "--in-place", site, "--keys", "content", "--exclude", "draft.md"}, home);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // canonical gives the resolved absolute path, the form from which the expected report lines
    // are built.
    return fs::canonical(site).string();
  }

  ProgramResult Run(const std::vector<std::string>& args, const TempFolder& home,
                    const std::string& input = "") const {
    return RunProgram(PELORIN_PROGRAM_PATH, args, ProgramHomeEnvironment(*servers_, home.path()),
                      input);
  }

  // The number of logged requests to the named emulator server whose path starts with prefix.
  int Count(const std::string& server, const std::string& prefix) const {
    return CountRequests(*servers_, server, prefix);
  }

  EmulatorProcess* servers_ = nullptr;
};

TEST_F(VerifyCommand, ReportsTheRemovedObjectAndTheChangedPictureWithTheirArticlesAndLines) {
  TempFolder home("verify-site");
  const std::string site = RelinkedSite(home);

  const ProgramResult clean = Run({"verify", site}, home);
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_EQ(clean.out, "") << "only what is not alive is listed";
  EXPECT_THAT(clean.err, HasSubstr("addresses: 4, alive: 4, dead: 0, changed: 0"));

  // One object goes from the bucket; one picture changes at its source.
  const ProgramResult deleted = Run({"delete", PngContentKey(Picture(1))}, home);
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  // Re-adding v3.png with extra set to 7 makes it 7 bytes longer than the size the relink
  // recorded, which verify reports as changed.
  ASSERT_TRUE(AddPicture(*servers_, "v3.png", Picture(3, 7)));

  const std::string report = home.path() + "/verify.json";
  const ProgramResult r = Run({"verify", site, "--report", report}, home);

  EXPECT_EQ(r.exitCode, 1) << r.err;
  // a.md's lines are "# A", v1's link, a blank line and v2's link, so Public(1) occurs only at
  // a.md:2.
  EXPECT_THAT(r.out, HasSubstr("dead (HTTP 404): " + Public(1) + "\n  " + site + "/a.md:2\n"));
  EXPECT_THAT(r.out, HasSubstr("changed (size " + std::to_string(Picture(3, 7).size()) +
                               ", recorded " + std::to_string(Picture(3).size()) + "): " + Site(3) +
                               "\n  " + site + "/draft.md:1\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(Public(2)))) << "alive addresses are not listed";
  EXPECT_LT(r.out.find("dead"), r.out.find("changed")) << "the dead come first";
  EXPECT_THAT(r.err, HasSubstr("addresses: 4, alive: 2, dead: 1, changed: 1, not pictures: 0"));
  const std::string json = ReadFileBytes(report);
  EXPECT_THAT(json,
              HasSubstr("{\"address\":\"" + Public(2) + "\",\"state\":\"alive\",\"status\":200"));
  EXPECT_THAT(
      json, HasSubstr("\"occurrences\":[{\"article\":\"" + site +
                      "/a.md\",\"line\":4},{\"article\":\"" + site + "/posts/b.md\",\"line\":2}]"));
  EXPECT_THAT(json, HasSubstr("\"summary\":{\"articles\":3,\"skipped\":0,\"addresses\":4,"
                              "\"alive\":2,\"dead\":1,\"changed\":1,\"notPicture\":0"));

  // --json: a line per address, the same objects.
  const ProgramResult lines = Run({"verify", site, "--json"}, home);
  EXPECT_EQ(lines.exitCode, 1);
  // --json prints one line per address, alive ones included, so the 4 addresses give 4 lines.
  EXPECT_EQ(Lines(lines.out), 4) << lines.out;
  EXPECT_THAT(lines.out, HasSubstr("\"state\":\"dead\",\"status\":404"));
}

TEST_F(VerifyCommand, ChecksOnlyTheAddressesAskedFor) {
  TempFolder home("verify-choice");
  const std::string site = RelinkedSite(home);
  const struct {
    std::vector<std::string> options;
    int addresses;
  } cases[] = {
      {{}, 4},
      {{"--own"}, 3},
      {{"--others"}, 1},
      {{"--only-hosts", PictureHost()}, 1},
      {{"--skip-hosts", servers_->DownloadDomain()}, 1},
      {{"--exclude", "draft.md", "--others"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"verify", site};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Clearing the log before each run makes the request count below equal the number of addresses
    // checked.
    servers_->ClearRequests();
    const ProgramResult r = Run(args, home);
    const std::string shown = ::testing::PrintToString(c.options);
    EXPECT_EQ(r.exitCode, 0) << shown << r.err;
    EXPECT_THAT(r.err, HasSubstr("addresses: " + std::to_string(c.addresses) +
                                 ", alive: " + std::to_string(c.addresses) + ","))
        << shown;
    EXPECT_EQ(Count("pictures", "/") + Count("download", "/"), c.addresses)
        << shown << ": one request per address";
  }
}

TEST_F(VerifyCommand, ArticleOnStandardInputWithAHostThatRefusesHead) {
  TempFolder home("verify-stdin");
  const std::string article = "# draft\n![](" + Site(4) + ")\n\n<img src=\"" +
                              servers_->PictureBase() + "/_/html\">\n![](" +
                              servers_->PictureBase() + "/_/404)\n";
  Fault refuse;
  refuse.kind = "pictures";
  refuse.status = 405;
  refuse.body = "method not allowed";
  // The picture site's requests get the injected 405, yet Site(4) must not appear on stdout, so it
  // still has to be found alive.
  ASSERT_TRUE(servers_->InjectFault(refuse));

  // No path is given, so the article is read from the input passed here.
  const ProgramResult r = Run({"verify"}, home, article);

  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("dead (HTTP 404): " + servers_->PictureBase() + "/_/404\n  -:5\n"));
  EXPECT_THAT(r.out, HasSubstr("not a picture (text/html; charset=utf-8): " +
                               servers_->PictureBase() + "/_/html\n  -:4\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(Site(4)))) << r.out;
  int ranged = 0;
  for (const LoggedRequest& q : servers_->Requests()) {
    // Counts GET requests to the picture site that carry a Range header.
    if (q.server == "pictures" && q.method == "GET" && !q.Header("Range").empty()) ++ranged;
  }
  EXPECT_GE(ranged, 2) << "the refused HEAD and the page are looked at with a ranged GET";
}

// A picture of one colour, a real PNG.
std::string SolidPng(const std::string& colour) {
  // convert writes a 64x64 image of one colour as a PNG to its standard output (png:-).
  return RunProgram("/usr/bin/convert", {"-size", "64x64", "xc:" + colour, "png:-"}, {}).out;
}

// The box "WxH+X+Y" around the pixels of colour in the picture at path;
// "0x0..." when there is none.
std::string BoxOf(const std::string& path, const std::string& colour) {
  // Pixels of the colour become white and all others black, and %@ prints the trim bounding box as
  // WxH+X+Y, which is the box around the white pixels.
  return RunProgram("/usr/bin/convert",
                    {path, "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
                     "-format", "%@", "info:-"},
                    {})
      .out;
}

int TopOf(const std::string& box) {
  const size_t plus = box.rfind('+');
  // Takes the number after the last + as the top edge: "40x20+10+300" gives 300. A box with no +
  // or one starting with 0x0 gives -1.
  return plus == std::string::npos || box.rfind("0x0", 0) == 0 ? -1 : std::stoi(box.substr(plus));
}

TEST_F(VerifyCommand, HtmlReportShowsTheDeadFirstThenThePicturesThemselves) {
  TempFolder home("verify-page");
  const std::string magenta = SolidPng("#ff00ff");
  const std::string cyan = SolidPng("#00ffff");
  ASSERT_EQ(magenta.rfind("\x89PNG", 0), 0u);
  ASSERT_TRUE(AddPicture(*servers_, "magenta.png", magenta));
  ASSERT_TRUE(AddPicture(*servers_, "cyan.png", cyan));
  const std::string site = home.path() + "/site";
  fs::create_directories(site);
  WriteFileBytes(site + "/a.md", "![](" + servers_->PictureBase() + "/magenta.png)\n![](" +
                                     servers_->PictureBase() + "/cyan.png)\n");
  ASSERT_EQ(Run({"relink", "--in-place", site, "--keys", "content"}, home).exitCode, 0);
  // Deleting cyan's object after the relink makes it the dead address, while magenta stays alive.
  ASSERT_EQ(Run({"delete", PngContentKey(cyan)}, home).exitCode, 0);
  const std::string page = home.path() + "/report.html";

  const ProgramResult r = Run({"verify", site, "--report", page}, home);

  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string html = ReadFileBytes(page);
  EXPECT_THAT(html, HasSubstr("default-src 'none'")) << "the page may load nothing";
  EXPECT_THAT(html, Not(HasSubstr("src=\"http"))) << "and refers to nothing outside itself";
  // The dead entry's text must come before the first article section of the page.
  EXPECT_LT(html.find("dead (HTTP 404)"), html.find("<section class=\"article\">"));

  // What a browser shows of it, with every way out of this machine closed.
  const std::string shot = std::string(PELORIN_BINARY_DIR) + "/verify-report.png";
  std::remove(shot.c_str());
  // A proxy on port 9 of localhost and a resolver rule that maps every host to NOTFOUND keep the
  // browser off any network, so only what is inside the file can be drawn.
  const ProgramResult browser = RunProgram(
      "/usr/bin/chromium",
      {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--disable-default-apps", "--disable-extensions", "--proxy-server=http://127.0.0.1:9",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + home.path() + "/browser",
       "--window-size=1000,900", "--screenshot=" + shot, "file://" + page},
      {}, "", 90);
  ASSERT_FALSE(ReadFileBytes(shot).empty()) << browser.err;
  // #FDE0E0 marks the dead entry's badge and magenta is the live picture itself; cyan must be
  // found nowhere, since its object is gone.
  const int deadBadge = TopOf(BoxOf(shot, "#FDE0E0"));
  const int alivePicture = TopOf(BoxOf(shot, "#FF00FF"));
  EXPECT_GE(deadBadge, 0) << "the dead address is shown";
  EXPECT_GT(alivePicture, deadBadge) << "the live picture is shown, below the dead address";
  EXPECT_EQ(TopOf(BoxOf(shot, "#00FFFF")), -1) << "the removed picture cannot be shown";
}

TEST_F(VerifyCommand, UsageErrorsExitWithTwo) {
  TempFolder home("verify-usage");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"verify", "--own", "--others", "x.md"}, "exclude each other"},
      {{"verify", "x.md", "--only-hosts"}, "--only-hosts needs a value"},
      {{"verify", "x.md", "--skip-hosts", " , "}, "--skip-hosts needs a host name"},
      {{"verify", "x.md", "--max-size", "lots"}, "--max-size takes a size"},
      {{"verify", "x.md", "-"}, "standard input"},
      {{"verify", "--bogus"}, "unexpected argument \"--bogus\""},
  };
  // Each argument set must exit 2 with the expected words on stderr; x.md need not exist, because
  // the arguments are refused first.
  for (const auto& c : cases) {
    const ProgramResult r = Run(c.args, home);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.says)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(VerifyCommand, RelinkMovesOnlyThePicturesOfTheHostsChosen) {
  // A link to the picture site, and one to a host that serves no pictures
  // (moving it would keep it and exit 1).
  const std::string elsewhere = "http://" + servers_->ManageHost() + "/x.png";
  const std::string text = "![](" + Site(1) + ")\n![](" + elsewhere + ")\n";
  const struct {
    std::vector<std::string> options;
    bool picturesMoved;
    bool elsewhereAsked;
    int exitCode;
  } cases[] = {
      {{}, true, true, 1},
      {{"--skip-hosts", servers_->ManageHost()}, true, false, 0},
      {{"--only-hosts", "nothing.test," + PictureHost()}, true, false, 0},
      {{"--only-hosts", servers_->ManageHost()}, false, true, 1},
  };
  // Each case runs twice: --in-place on a file, and with no file, with the article read from
  // standard input and the result written to stdout.
  for (const bool inPlace : {true, false}) {
    for (const auto& c : cases) {
      const std::string shown =
          (inPlace ? "in place " : "one article ") + ::testing::PrintToString(c.options);
      // A fresh home for every run, so one run's article or journal cannot affect the next.
      TempFolder home("relink-hosts");
      const std::string article = home.path() + "/a.md";
      WriteFileBytes(article, text);
      std::vector<std::string> args = {"relink"};
      if (inPlace) args = {"relink", "--in-place", article};
      args.insert(args.end(), c.options.begin(), c.options.end());
      servers_->ClearRequests();

      const ProgramResult r = Run(args, home, inPlace ? "" : text);

      EXPECT_EQ(r.exitCode, c.exitCode) << shown << r.err;
      const std::string result = inPlace ? ReadFileBytes(article) : r.out;
      EXPECT_EQ(result.find(Site(1)) == std::string::npos, c.picturesMoved) << shown << result;
      EXPECT_EQ(result.find(servers_->DownloadDomain()) != std::string::npos, c.picturesMoved)
          << shown << result;
      // In every case the link to the manage host stays exactly as written.
      EXPECT_THAT(result, HasSubstr("![](" + elsewhere + ")\n")) << shown;
      EXPECT_EQ(Count("manage", "/") > 0, c.elsewhereAsked) << shown;
    }
  }
}

}  // namespace
}  // namespace pelorin::test
