// The storage seam proved by a second backend: the in-memory bucket of
// tests/fakes (written against ObjectStore alone) runs the storage commands,
// the relink and the in-place run through the real command line
// (RunCommandLine, the program's own code), given to it as the store maker.
// The block service's hosts are set to a port where nothing listens, so any
// request that went past the seam would fail the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "fakes/memory_backend.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr char kDomain[] = "mem.test";

std::string Picture(int n) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "memory picture " + std::to_string(n) +
         std::string(static_cast<size_t>(50 + n), static_cast<char>('a' + n));
}

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

class MemoryBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(AddPicture(*servers_, "m" + std::to_string(n) + ".png", Picture(n)));
    }
  }

  // The command line with args, the configuration options after them; its
  // stores are the memory bucket's.
  CommandRun Command(std::vector<std::string> args, const std::string& input = "") {
    const std::vector<std::string> options = {"--access-key",  "ak",
                                              "--secret-key",  "sk",
                                              "--bucket",      "b",
                                              "--domain",      kDomain,
                                              "--upload-host", "127.0.0.1:9",
                                              "--manage-host", "127.0.0.1:9",
                                              "--list-host",   "127.0.0.1:9",
                                              "--pace-ms",     "0",
                                              "--picture-dir", home_.path() + "/png"};
    args.insert(args.end(), options.begin(), options.end());
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    CommandRun run;
    run.status = RunCommandLine(args, in, out, err, false, {}, bucket_.Maker());
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  std::string Site(int n) const {
    return servers_->PictureBase() + "/m" + std::to_string(n) + ".png";
  }
  std::string Public(const std::string& key) const {
    return std::string("http://") + kDomain + "/" + key;
  }

  EmulatorProcess* servers_ = nullptr;
  TempFolder home_{"memory-backend"};
  fakes::MemoryBucket bucket_{kDomain};
};

TEST_F(MemoryBackend, StorageCommandsGoThroughTheSeam) {
  const std::string file = home_.path() + "/a.png";
  WriteFileBytes(file, Picture(1));

  CommandRun up = Command({"upload", file, "--key", "pics/a.png"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, Public("pics/a.png") + "\n");
  EXPECT_EQ(bucket_.objects["pics/a.png"], Picture(1));
  up = Command({"upload", file, "--key", "top.png", "--form"});
  EXPECT_EQ(up.status, 0) << up.err;

  // A taken key is refused, as by any backend.
  WriteFileBytes(file, Picture(2));
  CommandRun taken = Command({"upload", file, "--key", "pics/a.png"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_THAT(taken.err, HasSubstr("pelorin upload:"));
  EXPECT_EQ(bucket_.objects["pics/a.png"], Picture(1)) << "nothing changed";

  CommandRun listed = Command({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "pics/a.png\ntop.png\n");
  listed = Command({"list", "--delimiter", "/"});
  EXPECT_EQ(listed.out, "top.png\npics/\n");
  listed = Command({"list", "--limit", "1"});
  EXPECT_EQ(listed.out, "pics/a.png\n");
  EXPECT_THAT(listed.err, HasSubstr("next marker: pics/a.png"));

  // The journal of in-place runs forgets a deleted key too; none here.
  const std::string journal = home_.path() + "/j.sqlite";
  EXPECT_EQ(Command({"delete", "pics/a.png", "--journal", journal}).status, 0);
  const CommandRun again = Command({"delete", "pics/a.png", "--journal", journal});
  EXPECT_EQ(again.status, 1) << "no such key";
  EXPECT_EQ(Command({"list"}).out, "top.png\n");

  const CommandRun check = Command({"config", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("An upload would work."));
}

TEST_F(MemoryBackend, RelinkStoresEveryPictureInTheBucket) {
  const std::string article = "# post\n![one](" + Site(1) + ")\n<img src=\"" + Site(2) +
                              "\">\nagain ![](" + Site(1) + ")\n";

  const CommandRun r = Command({"relink", "--jobs", "2"}, article);

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(bucket_.objects.size(), 2u);
  std::vector<std::string> contents;
  std::string expected = article;
  for (const auto& [key, bytes] : bucket_.objects) {
    contents.push_back(bytes);
    const std::string site = bytes == Picture(1) ? Site(1) : Site(2);
    for (size_t at; (at = expected.find(site)) != std::string::npos;) {
      expected.replace(at, site.size(), Public(key));
    }
  }
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(Picture(1), Picture(2)));
  EXPECT_EQ(r.out, expected) << "every link points at its copy in the bucket";
  EXPECT_THAT(r.err, Not(HasSubstr("127.0.0.1:9")));
}

TEST_F(MemoryBackend, InPlaceRunWithItsJournal) {
  const std::string site = home_.path() + "/site";
  fs::create_directories(site + "/posts");
  WriteFileBytes(site + "/index.md", "![](" + Site(1) + ") ![](" + Site(2) + ")\n");
  WriteFileBytes(site + "/posts/p.md", "<img src=\"" + Site(3) + "\"> ![](" + Site(1) + ")\n");
  const std::vector<std::string> args = {
      "relink", "--in-place", site, "--keys", "content", "--journal", home_.path() + "/j.sqlite"};

  const CommandRun first = Command(args);

  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(bucket_.objects.size(), 3u);
  EXPECT_EQ(bucket_.puts, 3) << "each distinct picture stored once";
  std::map<std::string, std::string> keyOf;  // bytes -> key
  for (const auto& [key, bytes] : bucket_.objects) keyOf[bytes] = key;
  EXPECT_EQ(ReadFileBytes(site + "/index.md"),
            "![](" + Public(keyOf[Picture(1)]) + ") ![](" + Public(keyOf[Picture(2)]) + ")\n");
  EXPECT_EQ(
      ReadFileBytes(site + "/posts/p.md"),
      "<img src=\"" + Public(keyOf[Picture(3)]) + "\"> ![](" + Public(keyOf[Picture(1)]) + ")\n");
  EXPECT_THAT(first.err, HasSubstr("pictures moved: 3 ("));

  // The journal knows them now: a second run over fresh copies of the
  // old links moves nothing.
  WriteFileBytes(site + "/again.md", "![](" + Site(2) + ")\n");
  const CommandRun second = Command(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(bucket_.puts, 3);
  EXPECT_EQ(ReadFileBytes(site + "/again.md"), "![](" + Public(keyOf[Picture(2)]) + ")\n");
  EXPECT_THAT(second.err, HasSubstr("pictures moved: 0 ("));
}

}  // namespace
}  // namespace pelorin::test
