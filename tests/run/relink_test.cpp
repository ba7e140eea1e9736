// The relink run against a fake Ui, a store in memory and a fake world
// (downloads, picture folder, clock), with no file system and no network:
// pairing of links and files, kept links and their reasons, exact
// replacement, names, status texts, refusal of a second run, quitting during
// a run, and the run on its own with its events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "article/addresses.h"
#include "base/base64.h"
#include "base/strings.h"
#include "fakes/memory_folder.h"
#include "fakes/memory_journal.h"
#include "fakes/memory_store.h"
#include "fakes/simulated_runner.h"
#include "platform/clock.h"
#include "run/picture_kind.h"
#include "run/relink.h"
#include "run/transfer_engine.h"
#include "session/relink_services.h"
#include "session/relinker.h"
#include "session/sqlite_journal.h"
#include "session/wording.h"
#include "storage/block/storage_client.h"
#include "support/program_runner.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body-";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg-body";

std::string U(const char* utf8) {
  return Utf8ToText(utf8);
}

class FakeUi : public Ui {
 public:
  std::string text;
  std::string clipboard = "(untouched)";
  std::vector<std::string> statuses;
  std::vector<std::string> messages;
  std::vector<bool> running;
  int beeps = 0;
  bool quit = false;
  // When set: every status and final message with the time it was shown.
  std::function<long long()> now;
  std::vector<std::pair<std::string, long long>> timeline;

  const std::string& EditText() override { return text; }
  void SetEditText(std::string t) override { text = std::move(t); }
  void SetStatus(const std::string& t) override {
    statuses.push_back(Utf8Of(t));
    if (now) timeline.emplace_back(statuses.back(), now());
  }
  void SetClipboard(const std::string& t) override { clipboard = t; }
  void Beep() override { ++beeps; }
  void ShowFinalMessage(const std::string& m, bool) override {
    messages.push_back(m);
    if (now) timeline.emplace_back("final: " + m, now());
  }
  void SetRunning(bool r) override { running.push_back(r); }
  bool QuitRequested() override { return quit; }

  static std::string Utf8Of(const std::string& t) { return TextToUtf8(t); }
};

using fakes::MemoryJournal;
using fakes::MemoryStore;

// The rest of a run's world, in memory: pictures served by address through
// a runner on simulated time (every request answered at once), the picture
// folder as a map of names, a clock whose time stamp stands still.
class FakeWorld final : public fakes::MemoryFolder, public RunClock {
 public:
  std::map<std::string, FetchResult> responses;  // by address; others: no response
  std::vector<std::string> fetched;              // every address downloaded, in order
  std::string stamp = "20240315143005";
  fakes::SimulatedRunner runner;

  void Serve(const std::string& address, const std::string& body, int status = 200) {
    FetchResult r;
    r.result = Result::Ok(status);
    r.body = body;
    responses[address] = r;
  }

  // The answer to a download of url (an address of responses as it is
  // sent: see AddressToUrl).
  platform::HttpResponse Answer(const std::string& url) {
    fetched.push_back(url);
    platform::HttpResponse response;
    auto it = std::find_if(responses.begin(), responses.end(),
                           [&](const auto& served) { return AddressToUrl(served.first) == url; });
    if (it == responses.end()) {
      response.error = platform::TransportError::kConnect;
      response.errorText = "connection refused";
      return response;
    }
    const Result& r = it->second.result;
    response.status = r.status;
    response.body = it->second.body;
    if (r.code == ResultCode::kTransport) {
      response.error = r.transportError;
      response.errorText = r.message;
    }
    return response;
  }

  std::string TimeStamp() override { return stamp; }
  // The same moment on the 24-hour clock; the 12-hour stamp when empty.
  std::string stamp24;
  std::string TimeStamp24() override { return stamp24.empty() ? stamp : stamp24; }

  // Every name the run tried to claim, taken or not.
  int claims = 0;
  FileClaim Claim(const std::string& name) override {
    ++claims;
    return fakes::MemoryFolder::Claim(name);
  }
};

class RelinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.accessKey = "ak";
    config_.secretKey = "sk";
    config_.bucket = "b";
    config_.domain = "cdn.test:8080";
    config_.uploadHost = "up.test";
    config_.pace = std::chrono::milliseconds(0);
    // The window's run: one transfer at a time, no retries (the engine's own
    // tests try those).
    config_.jobs = 1;
    config_.retries = 0;
  }

  // The parts of a run, on an engine with config_'s limits over the
  // world's runner: uploads go to the upload host, which store_ answers.
  RunParts Parts() {
    client_.SetAccount(config_.accessKey, config_.secretKey, config_.bucket, config_.uploadHost);
    client_.SetClock(&wall_);
    world_.runner.latency = std::chrono::milliseconds(0);
    world_.runner.answer = [this](const fakes::SimulatedRunner::Sent& sent) {
      if (HostOf(sent.request.url) == HostOf("http://" + config_.uploadHost + "/")) {
        return store_.BlockServiceAnswer(sent);
      }
      return world_.Answer(sent.request.url);
    };
    engine_.emplace(
        world_.runner, &client_, LimitsOf(config_), [this] { return world_.runner.now(); },
        [] { return 0.5; }, wall_);
    return RunParts{store_, world_, world_, *engine_};
  }

  RelinkReport Run() {
    Relinker relinker(ui_, Parts(), config_);
    return relinker.RelinkPictures();
  }

  // The bytes the bucket holds behind a public address of the run.
  std::string StoredBehind(const std::string& address) {
    const std::string prefix = "http://" + config_.domain + "/";
    if (address.rfind(prefix, 0) != 0) return "(not a public address: " + address + ")";
    auto it = store_.objects.find(address.substr(prefix.size()));
    return it == store_.objects.end() ? "(nothing stored)" : it->second;
  }

  Config config_;
  FakeUi ui_;
  FakeWorld world_;
  MemoryStore store_{"cdn.test:8080"};
  platform::FixedClock wall_{1700000000000};
  StorageClient client_;
  std::optional<TransferEngine> engine_;
};

TEST_F(RelinkTest, EachLinkGetsItsOwnPictureWhenAnEarlierDownloadFails) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) <img src=\"http://a.test/3.jpg\">";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://a.test/2.png", "gone", 404);
  world_.Serve("http://a.test/3.jpg", kJpeg + "3");
  // A file left over from an earlier run must never be uploaded.
  world_.files["00000000000000.png"] = "leftover";

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.relinked, 2);
  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "1");
  EXPECT_EQ(report.links[1].state, LinkOutcome::State::kKept);
  EXPECT_EQ(KeptReasonText(report.links[1], Wording::kEnglish), "download failed: HTTP 404");
  EXPECT_EQ(StoredBehind(report.links[2].newAddress), kJpeg + "3");
  EXPECT_EQ(store_.puts.size(), 2u);
  for (const std::string& key : store_.puts) EXPECT_NE(key, "00000000000000.png");
  EXPECT_EQ(ui_.text, "![](" + report.links[0].newAddress +
                          ") ![](http://a.test/2.png) <img src=\"" + report.links[2].newAddress +
                          "\">");
  EXPECT_EQ(ui_.clipboard, ui_.text);
  EXPECT_THAT(ui_.messages, ElementsAre("Relinked 2 of 3 pictures. Kept as they were:\n"
                                        "http://a.test/2.png (download failed: HTTP 404)"));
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
    r.result = Result::Ok(status);
    r.body = std::move(body);
    return r;
  };
  FetchResult overCap;
  overCap.result = Result::NoResponse(platform::TransportError::kTooLarge, "too large");
  overCap.result.status = 200;
  FetchResult noResponse;
  noResponse.result = Result::NoResponse(platform::TransportError::kTimeout, "timeout");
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
    const std::string address = "http://bad.test/" + std::to_string(i) + ".png";
    world_.responses[address] = cases[i].result;
    text += "![](" + address + ")\n";
  }
  text += "![](http://good.test/upload-fails.png)\n![](http://good.test/ok.png)\n";
  world_.Serve("http://good.test/upload-fails.png", kPng + "a");
  world_.Serve("http://good.test/ok.png", kPng + "b");
  store_.failPuts = {1};
  ui_.text = text;

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(report.links[i].state, LinkOutcome::State::kKept);
    EXPECT_EQ(KeptReasonText(report.links[i], Wording::kEnglish), cases[i].reason);
    EXPECT_EQ(report.links[i].file, "") << "no file is kept for an unusable download";
  }
  EXPECT_EQ(KeptReasonText(report.links[cases.size()], Wording::kEnglish),
            "upload failed: HTTP 400: injected");
  EXPECT_EQ(report.links.back().state, LinkOutcome::State::kRelinked);
  // Only the last link changed.
  std::string expected = text;
  expected.replace(expected.find("http://good.test/ok.png"), 23, report.links.back().newAddress);
  EXPECT_EQ(ui_.text, expected);
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_THAT(ui_.messages[0], HasSubstr("Relinked 1 of 8 pictures."));
  EXPECT_THAT(ui_.messages[0], HasSubstr("http://good.test/upload-fails.png (upload failed: "));
  // Only downloads that passed every check became files (and uploads).
  EXPECT_EQ(store_.puts.size(), 2u);
}

TEST_F(RelinkTest, ReplacesExactlyAndLongerAddressesFirst) {
  const std::string shortAddress = "http://a.test/p.png";
  const std::string longAddress = "http://a.test/p.png?size=large";
  const std::string upperAddress = "http://a.test/P.png";
  ui_.text = "![](" + shortAddress + ")\n![](" + longAddress + ")\n![](" + upperAddress +
             ")\n![](" + shortAddress + ")\n";
  world_.Serve(shortAddress, kPng + "short");
  world_.Serve(longAddress, kPng + "long");
  world_.Serve(upperAddress, kPng + "upper");

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 4u);
  ASSERT_EQ(report.relinked, 4);
  const std::string& s = report.links[0].newAddress;
  const std::string& l = report.links[1].newAddress;
  const std::string& u = report.links[2].newAddress;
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
  world_.Serve(shortAddress, kPng + "short");
  world_.Serve(missing, "gone", 404);
  world_.Serve(failing, kPng + "failing");
  store_.failPuts = {2};

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.relinked, 1);
  EXPECT_EQ(report.kept, 2);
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
  world_.Serve("http://a.test/p.png?w=1&h=2", kPng + "p");
  world_.Serve("http://a.test/q.png", kPng + "q");

  RelinkReport report = Run();

  EXPECT_THAT(world_.fetched, ElementsAre("http://a.test/p.png?w=1&h=2", "http://a.test/q.png"));
  ASSERT_EQ(report.relinked, 2);
  const std::string& p = report.links[0].newAddress;
  const std::string& q = report.links[1].newAddress;
  EXPECT_EQ(ui_.text, "<img src=\"" + p + "\"> ftp://m/?u=http://a.test/q.png\n![](" + q + ")\n");
  EXPECT_EQ(StoredBehind(p), kPng + "p");
  EXPECT_EQ(report.links[0].oldAddress, "http://a.test/p.png?w=1&amp;h=2");
}

TEST_F(RelinkTest, NamesStayUniqueWhenTheClockDoesNotMove) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) ![](http://a.test/3.png)";
  for (int i = 1; i <= 3; ++i) world_.Serve("http://a.test/" + std::to_string(i) + ".png", kPng);

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/20240315143005.png");
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test:8080/20240315143005_2.png");
  EXPECT_EQ(report.links[2].newAddress, "http://cdn.test:8080/20240315143005_3.png");
  // Each picture goes on from the name the one before it took: the names of
  // a second are not tried again from the first (a thousand pictures in one
  // second were half a million tries).
  EXPECT_EQ(world_.claims, 3);
}

TEST_F(RelinkTest, NameTakenInTheBucketMovesToTheNextFreeName) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png)";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://a.test/2.png", kPng + "2");
  // An earlier run in the same second stored these.
  store_.objects = {{"20240315143005.png", "earlier"}, {"20240315143005_2.png", "earlier"}};

  RelinkReport report = Run();

  ASSERT_EQ(report.relinked, 2) << FinalMessage(report);
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/20240315143005_3.png");
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test:8080/20240315143005_4.png");
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "1");
  EXPECT_EQ(StoredBehind(report.links[1].newAddress), kPng + "2");
}

// Runs that finished earlier in the same second left more names in the
// bucket than a run could try one at a time: one listing skips them all.
TEST_F(RelinkTest, ManyNamesTakenInTheBucketAreSkippedAtOnce) {
  ui_.text = "![](http://a.test/1.png)";
  world_.Serve("http://a.test/1.png", kPng + "1");
  store_.objects = {{"20240315143005.png", "earlier"}, {"20240315143004.png", "other second"}};
  for (int n = 2; n <= 60; ++n)
    store_.objects["20240315143005_" + std::to_string(n) + ".png"] = "earlier";

  RelinkReport report = Run();

  ASSERT_EQ(report.relinked, 1) << FinalMessage(report);
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/20240315143005_61.png");
  EXPECT_EQ(store_.puts.size(), 2u);
}

TEST_F(RelinkTest, StatusTextsOfARun) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) ![](http://a.test/3.png)";
  for (int i = 1; i <= 3; ++i) world_.Serve("http://a.test/" + std::to_string(i) + ".png", kPng);

  Run();

  EXPECT_THAT(ui_.statuses,
              ElementsAre("共发现3张图片，正在下载第 1张图片", "共发现3张图片，正在下载第 2张图片",
                          "共发现3张图片，正在下载第 3张图片", "图片下载完成！",
                          "上传至网盘：http://cdn.test:8080/20240315143005.png",
                          "上传至网盘：http://cdn.test:8080/20240315143005_2.png",
                          "上传至网盘：http://cdn.test:8080/20240315143005_3.png"));
  EXPECT_THAT(ui_.running, ElementsAre(true, false));
}

TEST_F(RelinkTest, OneJobShowsEachStatusAfterThePauseThatFollowsItsTransfer) {
  // Every request takes 100 ms; the default pace follows every download and
  // every upload, and only then is its status shown; the final message comes
  // after the last upload's pause.
  config_.pace = std::chrono::milliseconds(1000);
  ui_.text = "![](http://a.test/1.png) ![](http://b.test/2.png)";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://b.test/2.png", kPng + "2");
  Relinker relinker(ui_, Parts(), config_);
  world_.runner.latency = std::chrono::milliseconds(100);
  ui_.now = [this] { return static_cast<long long>(world_.runner.Elapsed().count()); };

  relinker.RelinkPictures();

  const std::string cdn = "http://cdn.test:8080/";
  const std::vector<std::pair<std::string, long long>> expected = {
      {"共发现2张图片，正在下载第 1张图片", 1100},  // download 100 ms, pause 1000 ms
      {"共发现2张图片，正在下载第 2张图片", 2200},           {"图片下载完成！", 2200},
      {"上传至网盘：" + cdn + "20240315143005.png", 3400},  // make-block, make-file, pause
      {"上传至网盘：" + cdn + "20240315143005_2.png", 4600}, {"final: ok", 4600},
  };
  EXPECT_EQ(ui_.timeline, expected);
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
    FakeUi ui;
    ui.text = c.text;
    Relinker relinker(ui, Parts(), config_);
    RelinkReport report = relinker.RelinkPictures();
    EXPECT_EQ(ui.text, c.text);
    EXPECT_EQ(ui.clipboard, c.clipboard);
    EXPECT_TRUE(world_.fetched.empty());
    EXPECT_THAT(ui.statuses, ElementsAre("图片下载完成！"));
    EXPECT_THAT(ui.messages, ElementsAre("ok"));
    EXPECT_EQ(report.kept, 0);
  }
}

// Regression: when links were found but none could be moved, neither the
// edit box nor the clipboard was written, so pasting gave an old clipboard.
TEST_F(RelinkTest, LinksFoundButNoneMovedStillFillTheClipboard) {
  ui_.text = "![](http://a.test/gone.png)";
  world_.Serve("http://a.test/gone.png", "gone", 404);

  RelinkReport report = Run();

  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(ui_.text, "![](http://a.test/gone.png)");
  EXPECT_EQ(ui_.clipboard, ui_.text);
}

// Regression: a repeated link was downloaded and uploaded once per
// occurrence, each occurrence pointing at a copy of its own.
TEST_F(RelinkTest, RepeatedLinkMovesOnceAndEveryOccurrencePointsAtTheCopy) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png) <img src=\"http://a.test/1.png\">";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://a.test/2.png", kPng + "2");

  RelinkReport report = Run();

  EXPECT_THAT(world_.fetched, ElementsAre("http://a.test/1.png", "http://a.test/2.png"));
  EXPECT_EQ(store_.puts.size(), 2u);
  ASSERT_EQ(report.links.size(), 3u);
  EXPECT_EQ(report.relinked, 3);
  const std::string& one = report.links[0].newAddress;
  EXPECT_EQ(report.links[2].newAddress, one);
  EXPECT_EQ(ui_.text,
            "![](" + one + ") ![](" + report.links[1].newAddress + ") <img src=\"" + one + "\">");
  EXPECT_EQ(StoredBehind(one), kPng + "1");
}

// Regression: kNoFolder was documented but never produced; every link was
// downloaded and then kept one by one.
TEST_F(RelinkTest, PictureFolderThatCannotBeMadeEndsTheRunBeforeAnyTransfer) {
  world_.usable = false;
  ui_.text = "![](http://a.test/1.png)";
  world_.Serve("http://a.test/1.png", kPng);

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kNoFolder);
  EXPECT_TRUE(world_.fetched.empty());
  EXPECT_EQ(ui_.text, "![](http://a.test/1.png)");
  EXPECT_EQ(ui_.clipboard, "(untouched)");
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_THAT(ui_.messages[0], HasSubstr("cannot create the picture folder"));
  EXPECT_EQ(TextToUtf8(FinalMessage(report, Wording::kChinese)),
            "无法创建图片文件夹 " + world_.PathOf(""));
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
  const Case cases[] = {
      {"download refused", Why::kHttpStatus, 404, "", "download failed: HTTP 404",
       "下载失败：HTTP 404"},
      {"no download response", Why::kNoResponse, 0, "", "download failed: no response",
       "下载失败：没有响应"},
      {"not a picture", Why::kNotPicture, 0, "", "not a picture", "不是图片"},
      {"local file unreadable", Why::kUnreadable, 0, "No such file or directory",
       "cannot read the file: No such file or directory",
       "无法读取文件：No such file or directory"},
      {"picture inside the article unreadable", Why::kBadData, 0, "the Base64 is invalid",
       "cannot read the picture inside the article: the Base64 is invalid",
       "无法读取文章内的图片：the Base64 is invalid"},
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
  report.relinked = 2;
  report.kept = 1;
  EXPECT_EQ(TextToUtf8(FinalMessage(report, Wording::kChinese)),
            "共 3 张图片，已转存 2 张，以下 1 张保持原样：\n"
            "http://a.test/x.png (下载失败：响应为空)");
}

// With the setting, the pictures a text holds itself as data: addresses
// are decoded and stored like downloads, in every form browsers read, and
// each is replaced by its public address; one that cannot be decoded, or is
// no picture, stays with its reason. Nothing is downloaded for them, not
// even the namespace address inside an SVG.
TEST_F(RelinkTest, PicturesTheTextHoldsItselfMoveWithTheSetting) {
  config_.dataUris = true;
  const auto wrapped = [](std::string text) {
    for (std::size_t at = 16; at < text.size(); at += 19) text.insert(at, "\n   ");
    return text;
  };
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\"/>";
  struct Case {
    const char* name;
    std::string address;  // in an img tag's src
    std::string stored;   // the bytes stored; empty: kept
    LinkOutcome::Why why;
  };
  const Case cases[] = {
      {"base64", "data:image/png;base64," + Base64Encode(kPng + "1"), kPng + "1", {}},
      {"parameters",
       "data:image/png;charset=utf-8;name=a.png;BASE64," + Base64Encode(kPng + "22"),
       kPng + "22",
       {}},
      {"white space inside, as exporters wrap it",
       "data:image/jpeg;base64," + wrapped(Base64Encode(kJpeg + "333")),
       kJpeg + "333",
       {}},
      {"padding left out and escaped",
       "data:image/png;base64," +
           ReplaceAll(ReplaceAll(Base64Encode(kPng + "4444?>"), "=", ""), "+", "%2B"),
       kPng + "4444?>",
       {}},
      {"an SVG, percent-encoded",
       "data:image/svg+xml," +
           ReplaceAll(ReplaceAll(ReplaceAll(svg, "<", "%3C"), ">", "%3E"), "\"", "%22"),
       svg,
       {}},
      {"invalid Base64", "data:image/png;base64,iVBORw0K!!!!", "", LinkOutcome::Why::kBadData},
      {"no comma", "data:image/png;base64", "", LinkOutcome::Why::kBadData},
      {"not a picture by its bytes", "data:image/png;base64," + Base64Encode("plain words"), "",
       LinkOutcome::Why::kNotPicture},
  };
  std::string text = "<p>inline</p>\n";
  for (const Case& c : cases)
    text += "<img alt=\"" + std::string(c.name) + "\" src=\"" + c.address + "\">\n";
  ui_.text = text;

  const RelinkReport report = Run();

  EXPECT_TRUE(world_.fetched.empty());
  ASSERT_EQ(report.links.size(), std::size(cases));
  std::string expected = "<p>inline</p>\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const LinkOutcome& link = report.links[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link.oldAddress.rfind("data:", 0), 0u);
    EXPECT_LT(link.oldAddress.size(), 100u) << "reports name it, not the megabytes";
    if (c.stored.empty()) {
      EXPECT_EQ(link.state, LinkOutcome::State::kKept);
      EXPECT_EQ(link.why, c.why) << link.detail;
      expected += "<img alt=\"" + std::string(c.name) + "\" src=\"" + c.address + "\">\n";
    } else {
      EXPECT_EQ(link.state, LinkOutcome::State::kRelinked)
          << KeptReasonText(link, Wording::kEnglish);
      EXPECT_EQ(StoredBehind(link.newAddress), c.stored);
      expected += "<img alt=\"" + std::string(c.name) + "\" src=\"" + link.newAddress + "\">\n";
    }
  }
  EXPECT_EQ(ui_.text, expected);

  // Without the setting they are no links at all (the SVG's namespace is a
  // link then, as it always was, and is kept: no picture there).
  config_.dataUris = false;
  ui_.text = text;
  for (const LinkOutcome& link : Run().links) EXPECT_NE(link.oldAddress.rfind("data:", 0), 0u);
  EXPECT_EQ(ui_.text, text);
}

TEST_F(RelinkTest, ChinesePathIsCarriedAsText) {
  const std::string address = U("http://a.test/图片/猫1.png");
  ui_.text = U("<p>猫</p><img src=\"") + address + "\">";
  world_.Serve(address, kPng + "cat");

  RelinkReport report = Run();

  ASSERT_EQ(report.relinked, 1);
  EXPECT_EQ(ui_.text, U("<p>猫</p><img src=\"") + report.links[0].newAddress + "\">");
}

TEST_F(RelinkTest, SecondRunDuringARunIsRefused) {
  ui_.text = "![](http://a.test/1.png)";
  world_.Serve("http://a.test/1.png", kPng);
  Relinker relinker(ui_, Parts(), config_);
  std::vector<RelinkReport::End> inner;
  world_.runner.onWait = [&] { inner.push_back(relinker.RelinkPictures().end); };

  RelinkReport outer = relinker.RelinkPictures();

  EXPECT_EQ(outer.end, RelinkReport::End::kFinished);
  EXPECT_EQ(outer.relinked, 1);
  ASSERT_FALSE(inner.empty());
  for (RelinkReport::End e : inner) EXPECT_EQ(e, RelinkReport::End::kRefused);
  EXPECT_EQ(world_.fetched.size(), 1u);
  EXPECT_THAT(ui_.running, ElementsAre(true, false));
  EXPECT_FALSE(relinker.Running());
}

TEST_F(RelinkTest, QuitDuringARunStopsAtTheNextWaitAndChangesNothing) {
  ui_.text = "![](http://a.test/1.png) ![](http://a.test/2.png)";
  world_.Serve("http://a.test/1.png", kPng);
  world_.Serve("http://a.test/2.png", kPng);
  world_.runner.onWait = [&] { ui_.quit = true; };

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kQuit);
  EXPECT_THAT(world_.fetched, ElementsAre("http://a.test/1.png"));
  EXPECT_EQ(store_.puts.size(), 0u);
  EXPECT_EQ(ui_.text, "![](http://a.test/1.png) ![](http://a.test/2.png)");
  EXPECT_EQ(ui_.clipboard, "(untouched)");
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(ui_.beeps, 0);
}

// Articles dropped on a window: rewritten in place with the journal of the
// user's data folder, the status counting articles and pictures, the report
// summing up and naming the kept link; a drop or "获取" during the run is
// refused, and a journal held by another run is told instead of running.
TEST_F(RelinkTest, DroppedArticlesAreRewrittenInPlaceWithTheJournal) {
  test::TempFolder home("relink-drop");
  const std::string data = home.path() + "/data";
  const char* before = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string article = home.path() + "/a.md";
  const std::string original = "![](http://a.test/1.png)\n![](http://a.test/missing.png)\n";
  test::WriteFileBytes(article, original);
  world_.Serve("http://a.test/1.png", kPng);
  Relinker relinker(ui_, Parts(), config_);

  {
    // Another run holds the journal: nothing is fetched or written.
    JournalOpen held = SqliteJournal::Open(data + "/pelorin/journal.sqlite", JournalScope(config_),
                                           std::chrono::milliseconds(0));
    ASSERT_EQ(held.state, JournalOpen::State::kOpen) << held.error;
    EXPECT_EQ(relinker.RelinkArticles({home.path()}).articles.size(), 0u);
    ASSERT_EQ(ui_.messages.size(), 1u);
    EXPECT_THAT(TextToUtf8(ui_.messages[0]), HasSubstr("另一个运行正在使用日志"));
    EXPECT_TRUE(world_.fetched.empty());
    EXPECT_THAT(ui_.running, ElementsAre());
  }
  ui_.messages.clear();

  std::vector<std::size_t> innerDrops;
  std::vector<RelinkReport::End> innerFetches;
  world_.runner.onWait = [&] {
    innerDrops.push_back(relinker.RelinkArticles({home.path()}).articles.size());
    innerFetches.push_back(relinker.RelinkPictures().end);
  };
  const SiteResult result = relinker.RelinkArticles({home.path()});
  world_.runner.onWait = nullptr;

  EXPECT_EQ(result.end, SiteResult::End::kFinished);
  EXPECT_EQ(result.changed, 1);
  EXPECT_EQ(result.keptLinks, 1);
  const std::string now = test::ReadFileBytes(article);
  EXPECT_EQ(now.find("http://a.test/1.png"), std::string::npos) << now;
  EXPECT_THAT(now, HasSubstr("http://cdn.test:8080/"));
  EXPECT_THAT(now, HasSubstr("![](http://a.test/missing.png)\n"));
  ASSERT_FALSE(innerDrops.empty());
  for (std::size_t n : innerDrops) EXPECT_EQ(n, 0u);
  for (RelinkReport::End e : innerFetches) EXPECT_EQ(e, RelinkReport::End::kRefused);
  EXPECT_EQ(world_.fetched.size(), 2u);
  EXPECT_THAT(ui_.running, ElementsAre(true, false));
  ASSERT_FALSE(ui_.statuses.empty());
  EXPECT_EQ(ui_.statuses.back(), "文章 1 篇，图片 2/2");
  EXPECT_EQ(ui_.beeps, 1);
  ASSERT_EQ(ui_.messages.size(), 1u);
  const std::string report = TextToUtf8(ui_.messages[0]);
  EXPECT_EQ(report.rfind("共 1 篇文章，改写 1 篇；转存图片 1 张", 0), 0u) << report;
  EXPECT_THAT(report, HasSubstr("\nhttp://a.test/missing.png ("));
  // (A second drop would ask the public domain whether the journal's copy is
  // still there: the window tests do that against the emulator.)
  EXPECT_TRUE(std::filesystem::exists(data + "/pelorin/journal.sqlite"));

  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(RelinkTest, EditsMadeDuringTheRunReachTheResult) {
  ui_.text = "![](http://a.test/1.png)";
  world_.Serve("http://a.test/1.png", kPng);
  world_.runner.onWait = [&] {
    if (ui_.text.rfind("edited ", 0) != 0) ui_.text = "edited " + ui_.text;
  };

  RelinkReport report = Run();

  EXPECT_EQ(ui_.text, "edited ![](" + report.links[0].newAddress + ")");
}

TEST_F(RelinkTest, MissingSettingsAreNamedInsteadOfRunning) {
  config_.secretKey.clear();
  config_.domain.clear();
  ui_.text = "![](http://a.test/1.png)";

  RelinkReport report = Run();

  EXPECT_EQ(report.end, RelinkReport::End::kNotConfigured);
  EXPECT_TRUE(world_.fetched.empty());
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_THAT(ui_.messages[0], HasSubstr("secret key, domain"));
  EXPECT_THAT(ui_.messages[0], HasSubstr("PELORIN_SECRET_KEY"));
  EXPECT_THAT(ui_.running, ElementsAre());
}

// The run without a front end: text in, report and events out. The store is
// the memory store, plugged in through ObjectStore alone.
TEST_F(RelinkTest, RunOnItsOwnReportsEventsAndTheRewrittenText) {
  struct Recorder final : RunEvents {
    std::vector<std::string> heard;
    void LinksFound(int count) override { heard.push_back("found " + std::to_string(count)); }
    void Downloaded(int index, int count, const LinkOutcome& link) override {
      heard.push_back("downloaded " + std::to_string(index) + "/" + std::to_string(count) +
                      (link.state == LinkOutcome::State::kKept
                           ? " kept: " + KeptReasonText(link, Wording::kEnglish)
                           : ""));
    }
    void DownloadsDone() override { heard.push_back("downloads done"); }
    void Uploaded(const LinkOutcome& link) override {
      heard.push_back(link.state == LinkOutcome::State::kRelinked
                          ? "uploaded " + link.newAddress
                          : "kept: " + KeptReasonText(link, Wording::kEnglish));
    }
  } events;
  const std::string text =
      "![](http://a.test/1.png) ![](http://a.test/2.png) ![](http://cdn.test:8080/old.png)";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://a.test/2.png", kPng + "2");
  world_.unwritable = {"20240315143005_2.png"};

  RelinkReport report = RelinkRun(Parts(), config_.domain).Run(text, events);

  EXPECT_EQ(report.end, RelinkReport::End::kFinished);
  EXPECT_EQ(report.text,
            "![](http://cdn.test:8080/20240315143005.png) ![](http://a.test/2.png) "
            "![](http://cdn.test:8080/old.png)");
  EXPECT_THAT(events.heard,
              ElementsAre("found 2", "downloaded 1/2",
                          "downloaded 2/2 kept: cannot write /pictures/20240315143005_2.png",
                          "downloads done", "uploaded http://cdn.test:8080/20240315143005.png"));
  EXPECT_EQ(report.links[2].state, LinkOutcome::State::kAlreadyHosted);
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "1");
  EXPECT_EQ(ui_.text, "") << "the run touches no front end";
}

TEST_F(RelinkTest, JournalSkipsKnownAddressesAndStoresEachContentOnce) {
  MemoryJournal journal;
  journal.bySource["http://a.test/known.png"] = "http://cdn.test:8080/earlier.png";
  const std::string text =
      "![](http://a.test/known.png) ![](http://a.test/1.png) ![](http://b.test/same-as-1.png) "
      "![](http://a.test/known.png)";
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://b.test/same-as-1.png", kPng + "1");
  RunParts parts = Parts();
  parts.journal = &journal;

  RelinkRun run(parts, config_.domain);
  struct : RunEvents {
    int found = -1;
    void LinksFound(int count) override { found = count; }
  } events;
  RelinkReport report = run.Run(text, events);

  EXPECT_EQ(events.found, 2) << "the known address is not counted as one to move";
  EXPECT_THAT(world_.fetched, ElementsAre("http://a.test/1.png", "http://b.test/same-as-1.png"));
  ASSERT_EQ(store_.puts.size(), 1u) << "the same bytes under two addresses are stored once";
  const std::string copy = "http://cdn.test:8080/" + store_.puts[0];
  EXPECT_EQ(report.text, "![](http://cdn.test:8080/earlier.png) ![](" + copy + ") ![](" + copy +
                             ") ![](http://cdn.test:8080/earlier.png)");
  using Reuse = LinkOutcome::Reuse;
  EXPECT_EQ(report.links[0].reused, Reuse::kAddress);
  EXPECT_EQ(report.links[1].reused, Reuse::kNone);
  EXPECT_EQ(report.links[2].reused, Reuse::kContent);
  EXPECT_EQ(report.links[3].reused, Reuse::kAddress);
  EXPECT_EQ(report.relinked, 4);

  // The upload is recorded with everything the next run needs; the address
  // that reused its bytes is recorded too, so it is not even fetched again.
  ASSERT_EQ(journal.recorded.size(), 2u);
  const JournalEntry& first = journal.recorded[0];
  EXPECT_EQ(first.source, "http://a.test/1.png");
  EXPECT_EQ(first.publicAddress, copy);
  EXPECT_EQ(first.hash, ContentHash(kPng + "1"));
  EXPECT_EQ(first.size, static_cast<std::int64_t>(kPng.size() + 1));
  EXPECT_EQ(first.key, store_.puts[0]);
  EXPECT_EQ(first.time, world_.stamp);
  EXPECT_EQ(journal.recorded[1].source, "http://b.test/same-as-1.png");
  EXPECT_EQ(journal.recorded[1].publicAddress, copy);

  world_.fetched.clear();
  RelinkReport again = run.Run(text, events);
  EXPECT_THAT(world_.fetched, ElementsAre()) << "a second run transfers nothing";
  EXPECT_EQ(store_.puts.size(), 1u);
  EXPECT_EQ(again.text, report.text);
}

TEST_F(RelinkTest, UploadsAreRecordedAsTheyCompleteSoAStoppedRunLosesNone) {
  MemoryJournal journal;
  world_.Serve("http://a.test/1.png", kPng + "1");
  world_.Serve("http://a.test/2.png", kPng + "2");
  RunParts parts = Parts();
  parts.journal = &journal;
  struct : RunEvents {
    bool stop = false;
    void Uploaded(const LinkOutcome&) override { stop = true; }
    bool QuitRequested() override { return stop; }
  } events;

  RelinkReport report = RelinkRun(parts, config_.domain)
                            .Run("![](http://a.test/1.png) ![](http://a.test/2.png)", events);

  EXPECT_EQ(report.end, RelinkReport::End::kQuit);
  ASSERT_EQ(store_.puts.size(), 2u) << "the second upload was under way when the stop came";
  // Both uploads went through, so both are recorded, even the one the run
  // stopped after.
  ASSERT_EQ(journal.recorded.size(), 2u);
  EXPECT_EQ(journal.recorded[1].source, "http://a.test/2.png");
  EXPECT_EQ(journal.recorded[1].publicAddress, "http://cdn.test:8080/" + store_.puts[1]);
}

TEST_F(RelinkTest, ContentKeysNameEachPictureByItsHashAndKind) {
  world_.Serve("http://a.test/photo.png", kJpeg + "x");  // a JPEG behind a .png address
  world_.Serve("http://b.test/again.jpg", kJpeg + "x");
  RunParts parts = Parts();
  parts.keys = KeyPattern::Content();
  RelinkRun run(parts, config_.domain);
  RunEvents events;

  RelinkReport report =
      run.Run("![](http://a.test/photo.png) ![](http://b.test/again.jpg)", events);

  const std::string key = ContentHash(kJpeg + "x") + ".jpg";
  EXPECT_EQ(report.links[0].newAddress, "http://cdn.test:8080/" + key);
  EXPECT_EQ(report.links[1].newAddress, "http://cdn.test:8080/" + key)
      << "the same bytes get the same key, also without a journal";
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kJpeg + "x");
  // Another run, another moment: still the same key.
  world_.stamp = "20250101000000";
  EXPECT_EQ(run.Run("![](http://a.test/photo.png)", events).links[0].newAddress,
            "http://cdn.test:8080/" + key);
}

// Time keys keep the time stamp but end in the kind the bytes are, whatever
// the address says; a store that already holds the stem under another
// extension of other bytes moves the picture on, as it does for ".png".
TEST_F(RelinkTest, TimeKeysEndInTheExtensionOfTheSniffedKind) {
  struct Case {
    const char* address;
    std::string bytes;
    const char* key;
  };
  const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  const Case cases[] = {
      {"http://a.test/p.png", kPng + "p", "20240315143005.png"},
      {"http://a.test/640?wx_fmt=png", kJpeg + "j", "20240315143005_2.jpg"},
      {"http://a.test/formula.png", svg, "20240315143005_3.svg"},
      {"http://a.test/anim", "GIF89a-body", "20240315143005_4.gif"},
      {"http://a.test/w.jpg", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "20240315143005_5.webp"},
  };
  std::string text;
  for (const Case& c : cases) {
    world_.Serve(c.address, c.bytes);
    text += std::string("![](") + c.address + ") ";
  }
  ui_.text = text;

  RelinkReport report = Run();

  ASSERT_EQ(report.links.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(report.links[i].newAddress, std::string("http://cdn.test:8080/") + cases[i].key)
        << cases[i].address;
    EXPECT_EQ(store_.objects[cases[i].key], cases[i].bytes) << cases[i].address;
  }
}

TEST_F(RelinkTest, TimeKeyWhoseStemTheBucketHoldsMovesToTheNextStem) {
  store_.objects["20240315143005.jpg"] = "an earlier run's JPEG";
  world_.Serve("http://a.test/a.png", kJpeg + "a");
  world_.Serve("http://a.test/b.png", kPng + "b");
  ui_.text = "![](http://a.test/a.png) ![](http://a.test/b.png)";

  RelinkReport report = Run();

  EXPECT_EQ(report.relinked, 2);
  EXPECT_EQ(store_.objects["20240315143005.jpg"], "an earlier run's JPEG");
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kJpeg + "a");
  EXPECT_EQ(StoredBehind(report.links[1].newAddress), kPng + "b");
  EXPECT_NE(KeyStem(report.links[0].newAddress), KeyStem(report.links[1].newAddress))
      << "two pictures of one run never share a stem";
  for (const LinkOutcome& link : report.links) {
    EXPECT_NE(KeyStem(link.newAddress), "http://cdn.test:8080/20240315143005") << link.newAddress;
  }
}

// Under a pattern the later of two pictures that would share a key gets the
// next fresh name, also when the bucket holds the key with other bytes; the
// same bytes under two addresses are one picture and one key.
TEST_F(RelinkTest, PatternKeysThatCollideGetFreshNames) {
  store_.objects["2024/logo.png"] = "an earlier run's logo";
  world_.Serve("http://a.test/img/logo.png", kPng + "a");
  world_.Serve("http://b.test/logo.png", kPng + "b");
  world_.Serve("http://c.test/copy/logo.png", kPng + "a");
  world_.Serve("https://mp.test/mmbiz_png/x/640?wx_fmt=png", kJpeg + "w");
  world_.stamp = "20240315023005";  // the user's 12-hour clock: not the pattern's
  world_.stamp24 = "20240315143005";
  RunParts parts = Parts();
  std::string detail;
  ASSERT_EQ(KeyPattern::Parse("{year}/{name}.{ext}", parts.keys, detail), KeyPatternProblem::kNone);
  RelinkRun run(parts, config_.domain);
  RunEvents events;

  RelinkReport report = run.Run(
      "![](http://a.test/img/logo.png) ![](http://b.test/logo.png) "
      "![](http://c.test/copy/logo.png) ![](https://mp.test/mmbiz_png/x/640?wx_fmt=png)",
      events);

  ASSERT_EQ(report.relinked, 4);
  const std::string base = "http://cdn.test:8080/";
  std::set<std::string> logos = {report.links[0].newAddress, report.links[1].newAddress};
  EXPECT_EQ(logos, (std::set<std::string>{base + "2024/logo_2.png", base + "2024/logo_3.png"}));
  EXPECT_EQ(report.links[2].newAddress, report.links[0].newAddress) << "the same bytes";
  EXPECT_EQ(report.links[3].newAddress, base + "2024/640.jpg");
  EXPECT_EQ(StoredBehind(report.links[0].newAddress), kPng + "a");
  EXPECT_EQ(StoredBehind(report.links[1].newAddress), kPng + "b");
  EXPECT_EQ(store_.objects["2024/logo.png"], "an earlier run's logo");
}

}  // namespace
}  // namespace pelorin
