// The relink run against a fake Ui and fake services: pairing of links and
// files, kept links and their reasons, exact replacement, names, status texts,
// refusal of a second run, quitting during a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include "app/relink.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Starts with the PNG signature, so the run accepts the body as a picture. Tests append a tag so
// that stored copies can be told apart.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body-";
// Also accepted as a picture, for the <img> links.
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg-body";

// Converts UTF-8 literals into the text encoding the run works in, so that Chinese test strings
// compare correctly.
std::string U(const char* utf8) {
  return Utf8ToText(utf8);
}

// Records every call the run makes on the Ui, in order. Setting quit makes QuitRequested report a
// quit.
class FakeUi : public Ui {
 public:
  std::string text;
  // A sentinel value, which shows whether the run ever wrote the clipboard.
  std::string clipboard = "(untouched)";
  std::vector<std::string> statuses;
  std::vector<std::string> messages;
  std::vector<bool> running;
  int beeps = 0;
  bool quit = false;

  std::string EditText() override { return text; }
  void SetEditText(const std::string& t) override { text = t; }
  // Statuses are stored as UTF-8, so expectations can be written as plain UTF-8 literals.
  void SetStatus(const std::string& t) override { statuses.push_back(Utf8Of(t)); }
  void SetClipboard(const std::string& t) override { clipboard = t; }
  void Beep() override { ++beeps; }
  void ShowFinalMessage(const std::string& m, bool) override { messages.push_back(m); }
  void SetRunning(bool r) override { running.push_back(r); }
  bool QuitRequested() override { return quit; }

  static std::string Utf8Of(const std::string& t) { return TextToUtf8(t); }
};

class FakeServices : public RelinkServices {
 public:
  // A missing address gets no response at all, with the error "connection refused".
  std::map<std::string, FetchResult> responses;  // by address; others: no response
  std::map<std::string, std::string> stored;     // key -> bytes
  std::vector<std::string> fetched;
  std::vector<std::string> storedPaths;
  // Upload numbers count every Store call, including calls that fail.
  std::set<int> failUploads;        // 1-based upload numbers that fail
  std::set<std::string> takenKeys;  // keys the bucket already holds
  // A fixed stamp makes the public names predictable; NamesStayUniqueWhenTheClockDoesNotMove
  // relies on it never changing.
  std::string stamp = "20240315143005";
  // Runs inside every Wait call, so a test can act in the middle of a run: quit, edit the text or
  // start a second run.
  std::function<void()> onWait;
  int uploads = 0;

  void Serve(const std::string& address, const std::string& body, int status = 200) {
    FetchResult r;
    r.responded = true;
    r.status = status;
    r.body = body;
    responses[address] = r;
  }

  FetchResult Fetch(const std::string& address) override {
    fetched.push_back(address);
    auto it = responses.find(address);
    if (it == responses.end()) {
      FetchResult none;
      none.error = "connection refused";
      return none;
    }
    return it->second;
  }
  // An injected failure is checked before a taken key. A taken key answers with its third field
  // true, and the run then moves on to the next name.
  StoreResult Store(const std::string& path, const std::string& key) override {
    ++uploads;
    storedPaths.push_back(path);
    if (failUploads.count(uploads)) return {false, "{\"error\":\"injected\"}", false, 0};
    if (takenKeys.count(key)) return {false, "{\"error\":\"file exists\"}", true};
    // Reads the file the run wrote, so stored holds exactly the bytes that were on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    stored[key] = s.str();
    return {true, ""};
  }
  // Does not sleep, so a pace of zero and the waits cost no time.
  void Wait(std::chrono::milliseconds) override {
    if (onWait) onWait();
  }
  std::string TimeStamp() override { return stamp; }
  // Gives no hold when the path cannot be a folder, for example when a file already stands there.
  std::unique_ptr<FolderHold> PrepareFolder(const std::string& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return fs::is_directory(folder) ? std::make_unique<FolderHold>() : nullptr;
  }
};

class RelinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so tests running side by side never
    // share one.
    folder_ = fs::temp_directory_path() /
              ("pelorin-relink-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left over from an earlier run that crashed.
    fs::remove_all(folder_);
    config_.accessKey = "ak";
    config_.secretKey = "sk";
    config_.bucket = "b";
    config_.domain = "cdn.test:8080";
    config_.uploadHost = "up.test";
    config_.pace = std::chrono::milliseconds(0);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Builds a new Relinker for each call, over the same fakes.
  RelinkReport Run() {
    Relinker relinker(ui_, services_, config_, folder_.string());
    return relinker.RelinkPictures();
  }

  // The bytes the bucket holds behind a public address of the run.
  std::string StoredBehind(const std::string& address) {
    const std::string prefix = "http://" + config_.domain + "/";
    if (address.rfind(prefix, 0) != 0) return "(not a public address: " + address + ")";
    auto it = services_.stored.find(address.substr(prefix.size()));
    return it == services_.stored.end() ? "(nothing stored)" : it->second;
  }

  fs::path folder_;
  Config config_;
  FakeUi ui_;
  FakeServices services_;
};

TEST_F(RelinkTest, EachLinkGetsItsOwnPictureWhenAnEarlierDownloadFails) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) <img src=\"http://a.test/3.jpg\">";
  services_.Serve("http://a.test/1.png", kPng + "1");
  services_.Serve("http://a.test/2.png", "gone", 404);
  services_.Serve("http://a.test/3.jpg", kJpeg + "3");
  // A file left over from an earlier run must never be uploaded.
  fs::create_directories(folder_);
  // A file with a stamp-like name already sits in the picture folder, to check that the run
  // uploads only the files it made itself.
  std::ofstream(folder_ / "00000000000000.png") << "leftover";

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  // The 404 link is kept while the links on either side of it are still relinked, each with its
  // own picture.
  EXPECT_EQ(report.relinked, 2);
  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "1");
  EXPECT_EQ(report.links[1].state, LinkOutcome::State::kKept);
  EXPECT_EQ(report.links[1].reason, "download failed: HTTP 404");
  EXPECT_EQ(StoredBehind(report.links[2].newAddress), kJpeg + "3");
  EXPECT_EQ(services_.uploads, 2);
  for (const std::string& path : services_.storedPaths) {
    EXPECT_NE(fs::path(path).filename(), "00000000000000.png");
  }
  EXPECT_EQ(ui_.text, "![](" + report.links[0].newAddress +
                          ") ![](http://a.test/2.png) <img src=\"" + report.links[2].newAddress +
                          "\">");
  // The clipboard receives the final edit-box text.
  EXPECT_EQ(ui_.clipboard, ui_.text);
  EXPECT_THAT(ui_.messages, ElementsAre("Relinked 2 of 3 pictures. Kept as they were:\n"
                                        "http://a.test/2.png (download failed: HTTP 404)"));
  // The run beeps once, at its end.
  EXPECT_EQ(ui_.beeps, 1);
}

TEST_F(RelinkTest, UnusableDownloadsAndFailedUploadsKeepTheirLinks) {
  struct Case {
    const char* name;
    FetchResult result;
    const char* reason;
  };
  auto responded = [](int status, std::string body) {
    FetchResult r;
    r.responded = true;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // A 200 response flagged as over the size cap is still rejected.
  FetchResult overCap = responded(200, "");
  overCap.overCap = true;
  FetchResult noResponse;
  noResponse.error = "timeout";
  const std::vector<Case> cases = {
      {"no response", noResponse, "download failed: timeout"},
      {"server error", responded(500, kPng), "download failed: HTTP 500"},
      {"redirect not followed", responded(302, ""), "download failed: HTTP 302"},
      {"empty body", responded(200, ""), "download failed: empty response"},
      {"over the cap", overCap, "download failed: larger than the size cap"},
      {"html page", responded(200, "<!DOCTYPE html><html><body>hi</body></html>"), "not a picture"},
  };
  std::string text;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each failing case gets an address of its own, in text order, so report.links[i] lines up
    // with cases[i].
    const std::string address = "http://bad.test/" + std::to_string(i) + ".png";
    services_.responses[address] = cases[i].result;
    text += "![](" + address + ")\n";
  }
  text += "![](http://good.test/upload-fails.png)\n![](http://good.test/ok.png)\n";
  services_.Serve("http://good.test/upload-fails.png", kPng + "a");
  services_.Serve("http://good.test/ok.png", kPng + "b");
  // None of the bad downloads reaches an upload, so upload 1 is upload-fails.png.
  services_.failUploads = {1};
  ui_.text = text;

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(report.links[i].state, LinkOutcome::State::kKept);
    EXPECT_EQ(report.links[i].reason, cases[i].reason);
    EXPECT_EQ(report.links[i].file, "") << "no file is kept for an unusable download";
  }
  EXPECT_EQ(report.links[cases.size()].reason, "upload failed: {\"error\":\"injected\"}");
  EXPECT_EQ(report.links.back().state, LinkOutcome::State::kRelinked);
  // Only the last link changed.
  std::string expected = text;
  expected.replace(expected.find("http://good.test/ok.png"), 23, report.links.back().newAddress);
  EXPECT_EQ(ui_.text, expected);
  ASSERT_EQ(ui_.messages.size(), 1u);
  // 8 links in all: the 6 failing cases plus the 2 good links.
  EXPECT_THAT(ui_.messages[0], HasSubstr("Relinked 1 of 8 pictures."));
  EXPECT_THAT(ui_.messages[0], HasSubstr("http://good.test/upload-fails.png (upload failed: "));
  // Only downloads that passed every check became files (and uploads).
  EXPECT_EQ(services_.uploads, 2);
}

TEST_F(RelinkTest, ReplacesExactlyAndLongerAddressesFirst) {
  const std::string shortAddress = "http://a.test/p.png";
  const std::string longAddress = "http://a.test/p.png?size=large";
  const std::string upperAddress = "http://a.test/P.png";
  ui_.text = "![](" + shortAddress + ")\n![](" + longAddress + ")\n![](" + upperAddress +
             ")\n![](" + shortAddress + ")\n";
  services_.Serve(shortAddress, kPng + "short");
  services_.Serve(longAddress, kPng + "long");
  services_.Serve(upperAddress, kPng + "upper");

  RelinkReport report = Run();

  // The repeated short address appears twice in the report, one entry per occurrence.
  ASSERT_EQ(report.links.size(), 4u);
  ASSERT_EQ(report.relinked, 4);
  const std::string& s = report.links[0].newAddress;
  const std::string& l = report.links[1].newAddress;
  const std::string& u = report.links[2].newAddress;
  // Replacing longer addresses first stops the long address being rewritten through its short
  // prefix. Matching is case-sensitive, so P.png is a separate picture.
  EXPECT_EQ(ui_.text, "![](" + s + ")\n![](" + l + ")\n![](" + u + ")\n![](" + s + ")\n");
  EXPECT_EQ(StoredBehind(l), kPng + "long");
  EXPECT_EQ(StoredBehind(u), kPng + "upper");
  EXPECT_THAT(ui_.messages, ElementsAre("ok"));
}

// Regression: a kept link that begins with a relinked one was rewritten to the
// relinked copy's address followed by its own tail, an address to nothing.
TEST_F(RelinkTest, KeptLinkBeginningWithARelinkedOneStaysAsItWas) {
  const std::string shortAddress = "http://a.test/p.png";
  const std::string missing = "http://a.test/p.png?size=large";  // 404
  const std::string failing = "http://a.test/p.png2";            // its upload fails
  ui_.text = "![](" + shortAddress + ")\n![](" + missing + ")\n![](" + failing + ")\n";
  services_.Serve(shortAddress, kPng + "short");
  services_.Serve(missing, "gone", 404);
  services_.Serve(failing, kPng + "failing");
  // The 404 link never reaches an upload, so upload 2 is the one for the failing link.
  services_.failUploads = {2};

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.relinked, 1);
  EXPECT_EQ(report.kept, 2);
  // Both kept links start with the short relinked address but stay unchanged.
  EXPECT_EQ(ui_.text, "![](" + report.links[0].newAddress + ")\n![](" + missing + ")\n![](" +
                          failing + ")\n");
}

// An attribute's address is downloaded with its character references
// decoded and rewritten as the article spells it; an address inside another
// one is neither downloaded nor rewritten.
TEST_F(RelinkTest, FetchesWhatTheAddressMeansAndRewritesWhatTheTextSays) {
  ui_.text =
      "<img src=\"http://a.test/p.png?w=1&amp;h=2\"> ftp://m/?u=http://a.test/q.png\n"
      "![](http://a.test/q.png)\n";
  // Served under the decoded spelling: fetching the attribute text with "&amp;" would find no
  // response.
  services_.Serve("http://a.test/p.png?w=1&h=2", kPng + "p");
  services_.Serve("http://a.test/q.png", kPng + "q");

  RelinkReport report = Run();

  // q.png is fetched once, for the Markdown link only; the copy inside the ftp query is not a link
  // of its own.
  EXPECT_THAT(services_.fetched, ElementsAre("http://a.test/p.png?w=1&h=2", "http://a.test/q.png"));
  ASSERT_EQ(report.relinked, 2);
  const std::string& p = report.links[0].newAddress;
  const std::string& q = report.links[1].newAddress;
  EXPECT_EQ(ui_.text, "<img src=\"" + p + "\"> ftp://m/?u=http://a.test/q.png\n![](" + q + ")\n");
  EXPECT_EQ(StoredBehind(p), kPng + "p");
  // The report keeps the address as the article spells it, with "&amp;" included.
  EXPECT_EQ(report.links[0].oldAddress, "http://a.test/p.png?w=1&amp;h=2");
}

TEST_F(RelinkTest, NamesStayUniqueWhenTheClockDoesNotMove) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) ![](http://a.test/3.png)";
  for (int i = 1; i <= 3; ++i) services_.Serve("http://a.test/" + std::to_string(i) + ".png", kPng);

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  // With the same stamp, later names gain _2, _3 and so on.
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/20240315143005.png");
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test:8080/20240315143005_2.png");
  EXPECT_EQ(report.links[2].newAddress, "http://cdn.test:8080/20240315143005_3.png");
}

TEST_F(RelinkTest, NameTakenInTheBucketMovesToTheNextFreeName) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png)";
  services_.Serve("http://a.test/1.png", kPng + "1");
  services_.Serve("http://a.test/2.png", kPng + "2");
  // An earlier run in the same second stored these.
  services_.takenKeys = {"20240315143005.png", "20240315143005_2.png"};

  RelinkReport report = Run();

  ASSERT_EQ(report.relinked, 2) << FinalMessage(report);
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/20240315143005_3.png");
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test:8080/20240315143005_4.png");
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "1");
  EXPECT_EQ(StoredBehind(report.links[1].newAddress), kPng + "2");
}

TEST_F(RelinkTest, StatusTextsOfARun) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) ![](http://a.test/3.png)";
  for (int i = 1; i <= 3; ++i) services_.Serve("http://a.test/" + std::to_string(i) + ".png", kPng);

  Run();

  // One status per download, then the completion text, then one status per upload, each showing
  // the public address.
  EXPECT_THAT(ui_.statuses,
              ElementsAre("共发现3张图片，正在下载第 1张图片", "共发现3张图片，正在下载第 2张图片",
                          "共发现3张图片，正在下载第 3张图片", "图片下载完成！",
                          "上传至网盘：http://cdn.test:8080/20240315143005.png",
                          "上传至网盘：http://cdn.test:8080/20240315143005_2.png",
                          "上传至网盘：http://cdn.test:8080/20240315143005_3.png"));
  // The run marks itself running once, at the start, and clears it once, at the end.
  EXPECT_THAT(ui_.running, ElementsAre(true, false));
}

TEST_F(RelinkTest, TextWithoutMovableLinksIsLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string clipboard;
  };
  const std::string hosted =
      "![](http://cdn.test:8080/20240101000000.png) <img src=\"http://CDN.test:8080/x.png\">";
  const std::vector<Case> cases = {
      {"no links", U("没有图片的文章"), "(untouched)"},
      // Links were found: the clipboard gets the text, as after any such run.
      {"already on the public domain", hosted, hosted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so no calls or clipboard value carry over between cases.
    FakeUi ui;
    FakeServices services;
    ui.text = c.text;
    Relinker relinker(ui, services, config_, folder_.string());
    RelinkReport report = relinker.RelinkPictures();
    EXPECT_EQ(ui.text, c.text);
    EXPECT_EQ(ui.clipboard, c.clipboard);
    EXPECT_TRUE(services.fetched.empty());
    EXPECT_THAT(ui.statuses, ElementsAre("图片下载完成！"));
    EXPECT_THAT(ui.messages, ElementsAre("ok"));
    EXPECT_EQ(report.kept, 0);
  }
}

// Regression: when links were found but none could be moved, neither the
// edit box nor the clipboard was written, so pasting gave an old clipboard.
TEST_F(RelinkTest, LinksFoundButNoneMovedStillFillTheClipboard) {
  ui_.text = "![](http://a.test/gone.png)";
  services_.Serve("http://a.test/gone.png", "gone", 404);

  RelinkReport report = Run();

  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(ui_.text, "![](http://a.test/gone.png)");
  // The clipboard is written even when every link is kept.
  EXPECT_EQ(ui_.clipboard, ui_.text);
}

// Regression: a repeated link was downloaded and uploaded once per
// occurrence, each occurrence pointing at a copy of its own.
TEST_F(RelinkTest, RepeatedLinkMovesOnceAndEveryOccurrencePointsAtTheCopy) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) <img src=\"http://a.test/1.png\">";
  services_.Serve("http://a.test/1.png", kPng + "1");
  services_.Serve("http://a.test/2.png", kPng + "2");

  RelinkReport report = Run();

  // The repeated address is fetched once and uploaded once; its third occurrence reuses the first
  // copy.
  EXPECT_THAT(services_.fetched, ElementsAre("http://a.test/1.png", "http://a.test/2.png"));
  EXPECT_EQ(services_.uploads, 2);
  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.relinked, 3);
  const std::string& one = report.links[0].newAddress;
  // Both occurrences point at the single stored copy.
  EXPECT_EQ(report.links[2].newAddress, one);
  EXPECT_EQ(ui_.text,
            "![](" + one + ") ![](" + report.links[1].newAddress + ") <img src=\"" + one + "\">");
  EXPECT_EQ(StoredBehind(one), kPng + "1");
}

// Regression: kNoFolder was documented but never produced; every link was
// downloaded and then kept one by one.
TEST_F(RelinkTest, PictureFolderThatCannotBeMadeEndsTheRunBeforeAnyTransfer) {
  // A file stands where the folder should be.
  fs::create_directories(folder_.parent_path());
  // A file at the folder's path makes PrepareFolder fail.
  std::ofstream(folder_.string()) << "not a folder";
  ui_.text = "![](http://a.test/1.png)";
  services_.Serve("http://a.test/1.png", kPng);

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kNoFolder);
  // The run ends before any fetch, so the text and the clipboard stay untouched.
  EXPECT_TRUE(services_.fetched.empty());
  EXPECT_EQ(ui_.text, "![](http://a.test/1.png)");
  EXPECT_EQ(ui_.clipboard, "(untouched)");
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_THAT(ui_.messages[0], HasSubstr("cannot create the picture folder"));
  fs::remove(folder_);
}

// Why a link was kept, in each front end's words; an upload failure carries
// the service's status and message or the transport's reason.
TEST_F(RelinkTest, KeptReasonsInEnglishAndChinese) {
  struct Case {
    const char* name;
    LinkOutcome::Why why;
    int status;
    const char* detail;
    const char* english;
    const char* chinese;
  };
  using Why = LinkOutcome::Why;
  // An upload failure with status 0 shows only the detail; a nonzero status is shown as "HTTP n:
  // detail".
  const Case cases[] = {
      {"download refused", Why::kHttpStatus, 404, "", "download failed: HTTP 404",
       "下载失败：HTTP 404"},
      {"no download response", Why::kNoResponse, 0, "", "download failed: no response",
       "下载失败：没有响应"},
      {"not a picture", Why::kNotPicture, 0, "", "not a picture", "不是图片"},
      {"service refused the upload", Why::kUploadFailed, 401, "bad token",
       "upload failed: HTTP 401: bad token", "上传失败：HTTP 401: bad token"},
      {"upload host unreachable", Why::kUploadFailed, 0, "cannot connect: refused",
       "upload failed: cannot connect: refused", "上传失败：cannot connect: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOutcome link;
    link.why = c.why;
    link.status = c.status;
    link.detail = c.detail;
    EXPECT_EQ(KeptReasonText(link, Wording::kEnglish), c.english);
    EXPECT_EQ(TextToUtf8(KeptReasonText(link, Wording::kChinese)), c.chinese);
  }
  RelinkReport report;
  LinkOutcome kept;
  kept.oldAddress = "http://a.test/x.png";
  kept.state = LinkOutcome::State::kKept;
  kept.why = Why::kEmptyBody;
  report.links = {kept};
  // The total in the message is relinked plus kept, here 2 + 1 = 3.
  report.relinked = 2;
  report.kept = 1;
  EXPECT_EQ(TextToUtf8(FinalMessage(report, Wording::kChinese)),
            "共 3 张图片，已转存 2 张，以下 1 张保持原样：\n"
            "http://a.test/x.png (下载失败：响应为空)");
}

TEST_F(RelinkTest, ChinesePathIsCarriedAsText) {
  // The address is served under the same text it has in the article, so the fetch must use the
  // address unchanged.
  const std::string address = U("http://a.test/图片/猫1.png");
  ui_.text = U("<p>猫</p><img src=\"") + address + "\">";
  services_.Serve(address, kPng + "cat");

  RelinkReport report = Run();

  ASSERT_EQ(report.relinked, 1);
  EXPECT_EQ(ui_.text, U("<p>猫</p><img src=\"") + report.links[0].newAddress + "\">");
}

TEST_F(RelinkTest, SecondRunDuringARunIsRefused) {
  ui_.text = "![](http://a.test/1.png)";
  services_.Serve("http://a.test/1.png", kPng);
  Relinker relinker(ui_, services_, config_, folder_.string());
  std::vector<RelinkReport::End> inner;
  // Starts a second run from inside the outer run's wait, while the outer run is still active.
  services_.onWait = [&] { inner.push_back(relinker.RelinkPictures().end); };

  RelinkReport outer = relinker.RelinkPictures();

  EXPECT_EQ(outer.end, RelinkReport::End::kFinished);
  EXPECT_EQ(outer.relinked, 1);
  ASSERT_FALSE(inner.empty());
  // Every nested attempt is refused without touching anything.
  for (RelinkReport::End e : inner) EXPECT_EQ(e, RelinkReport::End::kRefused);
  // Only the outer run fetched.
  EXPECT_EQ(services_.fetched.size(), 1u);
  // Only the outer run toggled the running state.
  EXPECT_THAT(ui_.running, ElementsAre(true, false));
  EXPECT_FALSE(relinker.Running());
}

TEST_F(RelinkTest, QuitDuringARunStopsAtTheNextWaitAndChangesNothing) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png)";
  services_.Serve("http://a.test/1.png", kPng);
  services_.Serve("http://a.test/2.png", kPng);
  // The first wait comes after the first fetch, so exactly one address was fetched before the
  // quit.
  services_.onWait = [&] { ui_.quit = true; };

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kQuit);
  EXPECT_THAT(services_.fetched, ElementsAre("http://a.test/1.png"));
  EXPECT_EQ(services_.uploads, 0);
  // A quit leaves the text, the clipboard, the messages and the beeps as they were.
  EXPECT_EQ(ui_.text, "![](http://a.test/1.png) ![](http://a.test/2.png)");
  EXPECT_EQ(ui_.clipboard, "(untouched)");
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(ui_.beeps, 0);
}

TEST_F(RelinkTest, EditsMadeDuringTheRunReachTheResult) {
  ui_.text = "![](http://a.test/1.png)";
  services_.Serve("http://a.test/1.png", kPng);
  services_.onWait = [&] {
    // The prefix is added only once, however many waits happen.
    if (ui_.text.rfind("edited ", 0) != 0) ui_.text = "edited " + ui_.text;
  };

  RelinkReport report = Run();

  // The replacements apply to the text as it stands after the waits, so the user's edit survives.
  EXPECT_EQ(ui_.text, "edited ![](" + report.links[0].newAddress + ")");
}

TEST_F(RelinkTest, MissingSettingsAreNamedInsteadOfRunning) {
  config_.secretKey.clear();
  config_.domain.clear();
  ui_.text = "![](http://a.test/1.png)";

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kNotConfigured);
  EXPECT_TRUE(services_.fetched.empty());
  ASSERT_EQ(ui_.messages.size(), 1u);
  // The message lists every missing setting and names the environment variable to set.
  EXPECT_THAT(ui_.messages[0], HasSubstr("secret key, domain"));
  EXPECT_THAT(ui_.messages[0], HasSubstr("PELORIN_SECRET_KEY"));
  // The run is never marked running when settings are missing.
  EXPECT_THAT(ui_.running, ElementsAre());
}

}  // namespace
}  // namespace pelorin
