// A site relinked, verified and undone through the pelorin program, once
// with each backend: the block-upload service (the storage emulator) and an
// S3-compatible bucket (s3rver behind the verifying front), pictures from
// the emulator's picture site. This executable has both sets of servers.
//
// Thirty articles are relinked; verify finds every address alive, then an
// object removed from the bucket and a picture changed at its source with
// their articles and lines; undo puts every article back byte for byte but
// one edited since (left alone, or with --force only its links turned
// back), removes exactly the objects the run created that nothing uses (a
// picture an earlier run moved stays); undoing the undo gives the relinked
// articles back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "s3/s3_servers.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin {
namespace {

using test::ProgramResult;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

std::string Picture(int n, int extra = 0) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "undo picture " + std::to_string(n) +
         std::string(static_cast<size_t>(200 + n + extra), static_cast<char>('a' + n));
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class UndoEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    site_ = &test::Servers::Get();
    site_->Reset();
    if (GetParam() == "s3") {
      s3_ = s3::test::S3Servers::Get();
      ASSERT_NE(s3_, nullptr) << s3::test::S3Servers::error();
    }
    for (int n = 1; n <= 12; ++n) {
      ASSERT_TRUE(test::AddPicture(*site_, "u" + std::to_string(n) + ".png", Picture(n)));
    }
  }

  std::map<std::string, std::string> Environment() const {
    if (GetParam() == "block") return test::ProgramHomeEnvironment(*site_, home_.path());
    return {{"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_.path() + "/config"},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"PELORIN_BACKEND", "s3"},
            {"PELORIN_ENDPOINT", s3_->endpoint()},
            {"PELORIN_BUCKET", s3::test::kBucket},
            {"PELORIN_ACCESS_KEY", s3::test::kAccessKey},
            {"PELORIN_SECRET_KEY", s3::test::kSecretKey},
            {"PELORIN_PUBLIC_URL", s3_->upstream() + "/" + s3::test::kBucket},
            // A folder of this test's own in the shared bucket.
            {"PELORIN_KEY_PREFIX", "undo-" + fs::path(home_.path()).filename().string() + "/"},
            {"PELORIN_PACE_MS", "0"},
            {"PELORIN_PICTURE_DIR", home_.path() + "/png"}};
  }

  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return test::RunProgram(PELORIN_PROGRAM_PATH, args, Environment(), input);
  }

  std::string Site(int n) const { return site_->PictureBase() + "/u" + std::to_string(n) + ".png"; }

  // The keys in the bucket (of this test's folder), sorted.
  std::set<std::string> Keys() const {
    const ProgramResult listed = Run({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::set<std::string> keys;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) keys.insert(line);
    return keys;
  }

  test::EmulatorProcess* site_ = nullptr;
  s3::test::S3Servers* s3_ = nullptr;
  test::TempFolder home_{"undo-e2e"};
};

TEST_P(UndoEndToEnd, RelinkVerifyUndoAndUndoTheUndo) {
  // An earlier run moves u1 (which the site links too) and u12.
  const std::string early = home_.path() + "/early.md";
  test::WriteFileBytes(early, "# early\n![](" + Site(1) + ")\n![](" + Site(12) + ")\n");
  const ProgramResult r0 = Run({"relink", "--in-place", early, "--keys", "content"});
  ASSERT_EQ(r0.exitCode, 0) << r0.err;
  const std::string earlyText = test::ReadFileBytes(early);

  // Thirty articles: Markdown and HTML, one in GB18030; a draft left out.
  const std::string site = home_.path() + "/site";
  fs::create_directories(site + "/posts");
  std::vector<std::string> paths;
  std::vector<std::string> originals;
  for (int i = 0; i < 30; ++i) {
    const std::string pic = Site(1 + i % 10);
    std::string path = site + "/posts/" + std::to_string(100 + i);
    std::string text;
    if (i % 3 == 2) {
      path += ".html";
      text = "<h1>Post " + std::to_string(i) + "</h1>\n<p><img src=\"" + pic +
             "\"></p>\n<img src='" + Site(11) + "' alt=x>\n";
    } else {
      path += ".md";
      text = (i == 7 ? std::string("# \xD6\xD0\xCE\xC4\n") : "# Post " + std::to_string(i) + "\n") +
             "\nintro\n![](" + pic + ")\n\n![eleven](" + Site(11) + " \"t\")\n";
    }
    test::WriteFileBytes(path, text);
    paths.push_back(fs::weakly_canonical(path).string());
    originals.push_back(text);
  }
  const std::string draft = site + "/draft.md";
  test::WriteFileBytes(draft, "![](" + Site(3) + ")\n");

  const ProgramResult r1 =
      Run({"relink", "--in-place", site, "--keys", "content", "--exclude", "draft.md"});
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  EXPECT_THAT(r1.err, HasSubstr("articles: 30, changed: 30"));
  EXPECT_THAT(r1.err, HasSubstr("pictures moved: 10 ("));
  EXPECT_THAT(r1.err, HasSubstr("recorded as run 2;"));
  std::vector<std::string> relinked;
  for (const std::string& path : paths) {
    relinked.push_back(test::ReadFileBytes(path));
    EXPECT_THAT(relinked.back(), Not(HasSubstr(site_->PictureBase()))) << path;
  }
  std::set<std::string> all;
  for (int n = 1; n <= 12; ++n) all.insert(test::PngContentKey(Picture(n)));
  ASSERT_EQ(Keys(), all);

  // verify: every address alive; then an object gone and a picture changed.
  const std::string realSite = fs::canonical(site).string();
  const std::string realEarly = fs::canonical(early).string();
  const ProgramResult clean = Run({"verify", site, early});
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.err, HasSubstr("dead: 0, changed: 0, not pictures: 0"));
  const std::string key12 = test::PngContentKey(Picture(12));
  ASSERT_EQ(Run({"delete", key12}).exitCode, 0);
  ASSERT_TRUE(test::AddPicture(*site_, "u3.png", Picture(3, 9)));
  // Its address: the third line of the early article, "![](ADDRESS)".
  const size_t at12 = earlyText.rfind("![](") + 4;
  const std::string address12 = earlyText.substr(at12, earlyText.find(')', at12) - at12);
  const ProgramResult broken = Run({"verify", site, early});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.out, HasSubstr("dead (HTTP 404): " + address12 + "\n  " + realEarly + ":3\n"));
  EXPECT_THAT(broken.out, HasSubstr("changed (size " + std::to_string(Picture(3, 9).size()) +
                                    ", recorded " + std::to_string(Picture(3).size()) +
                                    "): " + Site(3) + "\n  " + realSite + "/draft.md:1\n"));
  all.erase(key12);

  // An article edited after the run.
  test::WriteFileBytes(paths[5], relinked[5] + "edited later\n");

  // A dry run tells and changes nothing.
  const ProgramResult dry = Run({"undo", "--dry-run", "--delete-objects"});
  EXPECT_EQ(dry.exitCode, 1) << dry.err;
  EXPECT_EQ(Occurrences(dry.out, "would restore: "), 29) << dry.out;
  EXPECT_EQ(Occurrences(dry.out, "would remove: "), 8) << dry.out;
  EXPECT_THAT(dry.out, HasSubstr("left alone: " + paths[5] + " (changed since run 2;"));
  EXPECT_EQ(test::ReadFileBytes(paths[0]), relinked[0]);
  // Removing needs a yes where nobody can be asked.
  const ProgramResult unasked = Run({"undo", "--delete-objects"});
  EXPECT_EQ(unasked.exitCode, 2);
  EXPECT_THAT(unasked.err, HasSubstr("give --yes"));
  EXPECT_EQ(Keys(), all);

  const ProgramResult undo = Run({"undo", "--delete-objects", "--yes"});
  EXPECT_EQ(undo.exitCode, 1) << "one article left alone: " << undo.err;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i == 5) continue;
    EXPECT_TRUE(test::ReadFileBytes(paths[i]) == originals[i]) << paths[i];
  }
  EXPECT_EQ(test::ReadFileBytes(paths[5]), relinked[5] + "edited later\n");
  EXPECT_THAT(undo.out, HasSubstr("left alone: " + paths[5]));
  EXPECT_THAT(undo.err, HasSubstr("undo of run 2 (recorded as run 3): articles: 30, restored: 29"));
  // Left: the earlier run's u1 and what the edited article still links.
  EXPECT_EQ(Keys(),
            (std::set<std::string>{test::PngContentKey(Picture(1)), test::PngContentKey(Picture(6)),
                                   test::PngContentKey(Picture(11))}));
  EXPECT_EQ(Occurrences(undo.out, "kept (still in use): "), 2) << undo.out;
  EXPECT_EQ(test::ReadFileBytes(early), earlyText);

  // Undoing the undo gives the relinked articles back, and says which links
  // now point at removed objects.
  const ProgramResult redo = Run({"undo"});
  EXPECT_EQ(redo.exitCode, 0) << redo.err;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i == 5) continue;
    EXPECT_TRUE(test::ReadFileBytes(paths[i]) == relinked[i]) << paths[i];
  }
  EXPECT_THAT(redo.err, HasSubstr("point at objects that run 3 removed"));

  // --force: the edited article gets only its links turned back.
  const ProgramResult forced = Run({"undo", "2", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(test::ReadFileBytes(paths[5]), originals[5] + "edited later\n");
  EXPECT_TRUE(test::ReadFileBytes(paths[0]) == originals[0]);
  EXPECT_THAT(forced.out, HasSubstr("turned back only the links of " + paths[5]));

  const ProgramResult runs = Run({"runs"});
  EXPECT_EQ(runs.exitCode, 0) << runs.err;
  EXPECT_THAT(runs.out, HasSubstr("(undone by run 3; undone by run 5)"));
  EXPECT_THAT(runs.out, HasSubstr("pelorin undo --delete-objects --yes  (undoes run 2; undone by "
                                  "run 4)"));
  const ProgramResult json = Run({"runs", "--json"});
  EXPECT_EQ(Occurrences(json.out, "\n"), 5);
  EXPECT_THAT(json.out, HasSubstr("\"run\":2,"));
  EXPECT_THAT(json.out, HasSubstr("\"articles\":30,\"kept\":30,\"objects\":10,\"removed\":0,"
                                  "\"undoes\":0,\"undoneBy\":[3,5]"));
}

INSTANTIATE_TEST_SUITE_P(Backends, UndoEndToEnd, ::testing::Values("block", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& backend) {
                           return backend.param;
                         });

}  // namespace
}  // namespace pelorin
