// pelorin runs and pelorin undo through the real command line
// (RunCommandLine) over the in-memory bucket of tests/fakes, pictures from
// the emulator's picture site: the question asked on a terminal before
// objects are removed, the refusals, and an article whose text was not kept
// (undo_limit) put back by turning its links back, said when that is not
// byte for byte, and an object the restored text still links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "fakes/memory_backend.h"
#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDomain[] = "undo.test";

// Starts with the PNG signature, then numbered text and 40 + n filler bytes, so each n gives
// distinct bytes and a distinct content key; Picture(1) is 8 + 16 + 41 = 65 bytes.
std::string Picture(int n) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "undone picture " + std::to_string(n) +
         std::string(static_cast<size_t>(40 + n), 'u');
}

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

class Undo : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    // Reset leaves the picture site with only n1.png and n2.png; an ASSERT failing in SetUp stops
    // the test before its body runs.
    servers_->Reset();
    for (int n = 1; n <= 2; ++n) {
      ASSERT_TRUE(AddPicture(*servers_, "n" + std::to_string(n) + ".png", Picture(n)));
    }
  }

  // The command line with args, then the journal and the account; terminal:
  // standard input is a terminal that answers input.
  CommandRun Command(std::vector<std::string> args, const std::string& input = "",
                     bool terminal = false, const std::string& bucket = "b") {
    // The options go after the caller's args, so the subcommand and its operands come first.
    // bucket defaults to b, and any other name makes the backend differ from the one the journal
    // recorded for the run.
    const std::vector<std::string> options = {"--journal",     journal_,
                                              "--access-key",  "ak",
                                              "--secret-key",  "sk",
                                              "--bucket",      bucket,
                                              "--domain",      kDomain,
                                              "--upload-host", "127.0.0.1:9",
                                              "--manage-host", "127.0.0.1:9",
                                              "--list-host",   "127.0.0.1:9",
                                              "--pace-ms",     "0",
                                              "--keys",        "content",
                                              "--picture-dir", home_.path() + "/png"};
    args.insert(args.end(), options.begin(), options.end());
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    platform::StandardDescriptors descriptors;
    // The tests set terminal to true where they expect the yes/no question, and input carries the
    // answer.
    descriptors.inputIsTerminal = terminal;
    CommandRun run;
    // bucket_.Maker() makes the commands store into bucket_, a fixture member that outlives every
    // call, so its objects can be counted between runs.
    run.status = RunCommandLine(args, in, out, err, false, descriptors, bucket_.Maker());
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  std::string Site(int n) const {
    return servers_->PictureBase() + "/n" + std::to_string(n) + ".png";
  }

  EmulatorProcess* servers_ = nullptr;
  // The fixture's own folder holds the journal, the articles and the picture directory.
  TempFolder home_{"undo"};
  std::string journal_ = home_.path() + "/journal.sqlite";
  fakes::MemoryBucket bucket_{kDomain};
};

// Answering n leaves the article, both objects and the journal as they were (exit 1); answering y
// restores the original text and removes both objects, since nothing else links them.
TEST_F(Undo, RemovesObjectsOnlyWhenTheTerminalSaysYes) {
  const std::string article = home_.path() + "/a.md";
  const std::string text = "![](" + Site(1) + ") ![](" + Site(2) + ")\n";
  WriteFileBytes(article, text);
  ASSERT_EQ(Command({"relink", "--in-place", article}).status, 0);
  const std::string relinked = ReadFileBytes(article);
  ASSERT_EQ(bucket_.objects.size(), 2u);

  const CommandRun declined = Command({"undo", "--delete-objects"}, "n\n", true);
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.err, HasSubstr("Undoing run 1 removes 2 objects from bucket \"b\" that "
                                      "nothing else uses. Go on? [y/N] "));
  EXPECT_THAT(declined.err, HasSubstr("nothing was done"));
  EXPECT_EQ(ReadFileBytes(article), relinked);
  EXPECT_EQ(bucket_.objects.size(), 2u);
  // An undo recorded in the journal would be listed as run 2; its absence shows that declining
  // recorded nothing.
  EXPECT_EQ(Command({"runs", "--json"}).out.find("\"run\":2"), std::string::npos)
      << "no undo was recorded";

  const CommandRun agreed = Command({"undo", "--delete-objects"}, "y\n", true);
  EXPECT_EQ(agreed.status, 0) << agreed.err;
  EXPECT_EQ(ReadFileBytes(article), text);
  EXPECT_TRUE(bucket_.objects.empty());
}

TEST_F(Undo, RefusesWhatItCannotUndo) {
  const std::string article = home_.path() + "/a.md";
  WriteFileBytes(article, "![](" + Site(1) + ")\n");
  // Before any relink the journal file does not exist, which counts as a usage error with exit 2.
  const CommandRun none = Command({"undo"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("there is no journal " + journal_));
  ASSERT_EQ(Command({"relink", "--in-place", article}).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string bucket;
    std::string said;
  } cases[] = {
      {{"undo", "7"}, "b", "no run 7"},
      {{"undo", "0"}, "b", "no run 0"},
      {{"undo", "1", "2"}, "b", "unexpected argument \"2\""},
      {{"undo", "--dry"}, "b", "unexpected argument \"--dry\""},
      {{"undo", "1"}, "other", "run 1 was of backend block, bucket \"b\""},
      {{"undo"}, "other", "the journal has no run of backend block, bucket \"other\""},
      {{"runs", "--force"}, "b", "unexpected argument \"--force\""},
  };
  // Each case must exit 2 and leave the relinked article as it was: unknown run numbers, extra or
  // unknown arguments, and a bucket other than the run's b.
  for (const Case& c : cases) {
    const CommandRun r = Command(c.args, "", false, c.bucket);
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_THAT(r.err, HasSubstr(c.said));
  }
  EXPECT_NE(ReadFileBytes(article).find(kDomain), std::string::npos) << "still relinked";
}

TEST_F(Undo, TextNotKeptComesBackByItsLinksAndSaysWhenNotByteForByte) {
  // b.md already links the copy of n1 on the bucket as well as n1 itself:
  // turned back, both links become n1's.
  const std::string a = home_.path() + "/a.md";
  const std::string b = home_.path() + "/b.md";
  const std::string aText = "# a\n![](" + Site(1) + ")\n";
  WriteFileBytes(a, aText);
  ASSERT_EQ(Command({"relink", "--in-place", a}).status, 0);
  const std::string relinkedA = ReadFileBytes(a);
  // The relinked a is "# a\n![](" (8 bytes), the address, then ")\n" (2 bytes), so substr(8, size
  // - 10) cuts out the bucket address alone.
  const std::string copy = relinkedA.substr(8, relinkedA.size() - 10);
  ASSERT_THAT(copy, HasSubstr(kDomain));
  const std::string bText = "![](" + copy + ") ![](" + Site(1) + ")\n";
  // a goes back to its original text, so the next run relinks it again while b links the copy
  // before the run.
  WriteFileBytes(a, aText);
  WriteFileBytes(b, bText);

  // --undo-limit 0 keeps no article text, so undo must rebuild both articles by turning their
  // links back.
  const CommandRun run = Command({"relink", "--in-place", a, b, "--undo-limit", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("the texts of 2 articles are too large to keep within "
                                 "undo_limit (0 B)"));

  const CommandRun undo = Command({"undo"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(ReadFileBytes(a), aText) << "its links turned back give its bytes";
  EXPECT_THAT(undo.out, HasSubstr("restored: " + a));
  EXPECT_THAT(undo.out, HasSubstr("turned back the links of " + b +
                                  " (its text before was not kept: not byte for byte)"));
  // b's bucket link was there before the run, yet it is turned back to n1's source as well, so
  // both links end as Site(1).
  EXPECT_EQ(ReadFileBytes(b), "![](" + Site(1) + ") ![](" + Site(1) + ")\n");
}

// The article linked the copy's address before the run (content keys make
// it known in advance): put back, it still links the object the run made.
TEST_F(Undo, ObjectTheArticleLinkedBeforeTheRunStays) {
  const std::string key = PngContentKey(Picture(2));
  const std::string article = home_.path() + "/a.md";
  // The article links n2 at its source, n2's bucket address written out in advance, and n1; the
  // relink makes objects for both pictures.
  const std::string text = "![](" + Site(2) + ") ![](http://" + std::string(kDomain) + "/" + key +
                           ")\n![](" + Site(1) + ")\n";
  WriteFileBytes(article, text);
  ASSERT_EQ(Command({"relink", "--in-place", article}).status, 0);
  ASSERT_EQ(bucket_.objects.size(), 2u);

  // --yes answers the question in advance; n2's object stays because the restored text links it
  // directly, while n1's object is removed.
  const CommandRun undo = Command({"undo", "--delete-objects", "--yes"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(ReadFileBytes(article), text);
  EXPECT_THAT(undo.out,
              HasSubstr("kept (still in use): http://" + std::string(kDomain) + "/" + key));
  EXPECT_EQ(bucket_.objects.count(key), 1u);
  EXPECT_EQ(bucket_.objects.count(PngContentKey(Picture(1))), 0u);
}

}  // namespace
}  // namespace pelorin::test
