// Where `pelorin relink` writes its result: an -o that cannot be written is
// found before anything is transferred, and the result replaces the output
// whole or not at all, also when -o names the input and the disk is full.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "cli/command_line.h"
#include "support/program_runner.h"
#include "support/servers.h"
#include "util/codepage.h"

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUnshare = "/usr/bin/unshare";

class RelinkOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    ASSERT_TRUE(AddPicture(*servers_, "out.png", png_));
    article_ = "# 标题\n![](" + servers_->PictureBase() + "/out.png)\n";
  }

  std::map<std::string, std::string> Environment() const {
    return ProgramHomeEnvironment(*servers_, home_.path());
  }

  // Whether the article's picture was asked of the site or anything of the
  // storage service.
  bool AnythingTransferred() const {
    for (const LoggedRequest& r : servers_->Requests()) {
      if (r.server == "pictures" || r.server == "upload") return true;
    }
    return false;
  }

  // The names in folder other than those given.
  static std::vector<std::string> OtherFiles(const std::string& folder,
                                             const std::vector<std::string>& known) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }

  EmulatorProcess* servers_ = nullptr;
  TempFolder home_{"relink-output"};
  const std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');
  std::string article_;
};

// Regression: an -o in a missing folder was found out only after every
// picture had been moved, and the rewritten text was lost.
TEST_F(RelinkOutput, UnwritableOutputIsRefusedBeforeAnyTransfer) {
  WriteFileBytes(home_.path() + "/a.md", article_);
  fs::create_directories(home_.path() + "/folder.md");
  // Regression: a file without write permission was replaced, where the
  // shell's ">" refuses it (and so does the in-place run).
  WriteFileBytes(home_.path() + "/read-only.md", "keep me");
  ::chmod((home_.path() + "/read-only.md").c_str(), 0444);
  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"missing folder", home_.path() + "/no/such/dir/out.md"},
      {"a folder", home_.path() + "/folder.md"},
      {"a read-only file", home_.path() + "/read-only.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_->ClearRequests();
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH,
                                 {"relink", home_.path() + "/a.md", "-o", c.output}, Environment());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot write " + c.output));
    EXPECT_FALSE(AnythingTransferred());
  }
  EXPECT_EQ(OtherFiles(home_.path(), {"a.md", "folder.md", "read-only.md"}),
            std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(home_.path() + "/read-only.md"), "keep me");
}

// Regression: -o FIFO replaced the FIFO with a regular file; its reader got
// nothing.
TEST_F(RelinkOutput, FifoIsWrittenThrough) {
  const std::string fifo = home_.path() + "/fifo";
  WriteFileBytes(home_.path() + "/a.md", article_);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there first, so the writer's open does not wait.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", home_.path() + "/a.md", "-o", fifo},
                               Environment(), "", 60);

  std::string got(65536, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(got, HasSubstr(servers_->DownloadDomain())) << "the reader got the article";
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO is still one";
}

// Regression: devices given to -o or --report were replaced by regular
// files (as root, /dev/null itself). Here the devices are bound onto files
// of a tmpfs in a mount namespace of the test's own, so nothing outside it
// can be touched.
TEST_F(RelinkOutput, DevicesAreWrittenThroughNeverReplaced) {
  ProgramResult probe =
      RunProgram(kUnshare,
                 {"--user", "--map-root-user", "--mount", "sh", "-c",
                  "mkdir -p \"$0\" && mount -t tmpfs tmpfs \"$0\" && touch \"$0/n\" && "
                  "mount --bind /dev/null \"$0/n\"",
                  home_.path() + "/probe"},
                 {});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "cannot bind devices in a mount namespace of our own: " << probe.err;
  }
  WriteFileBytes(home_.path() + "/a.md", article_);
  const std::string dev = home_.path() + "/dev";
  const struct {
    const char* name;
    std::string command;  // run in the namespace, $d the devices' folder
    const char* exit;
    const char* told;
  } cases[] = {
      {"-o the null device", "\"$p\" relink \"$a\" -o \"$d/null\"", "exit=0", ""},
      {"-o a full device", "\"$p\" relink \"$a\" -o \"$d/full\"", "exit=1",
       "No space left on device"},
      {"--report into the null device",
       "\"$p\" relink --in-place \"$a\" --dry-run --report \"$d/null\"", "exit=0", ""},
      {"--report into a full device",
       "\"$p\" relink --in-place \"$a\" --dry-run --report \"$d/full\"", "exit=0",
       "/full: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        "set -u; d=\"$0\"; p=\"$1\"; a=\"$2\"\n"
        "mkdir -p \"$d\" && mount -t tmpfs tmpfs \"$d\" || exit 99\n"
        "for x in null full; do touch \"$d/$x\" && mount --bind /dev/$x \"$d/$x\" || exit 98; "
        "done\n" +
        c.command +
        "\n"
        "echo \"exit=$?\"\n"
        "[ -c \"$d/null\" ] && [ -c \"$d/full\" ] && echo devices-kept\n";
    ProgramResult r = RunProgram(kUnshare,
                                 {"--user", "--map-root-user", "--mount", "sh", "-c", script, dev,
                                  PELORIN_PROGRAM_PATH, home_.path() + "/a.md"},
                                 Environment());
    EXPECT_THAT(r.out, HasSubstr(std::string(c.exit) + "\n")) << r.err;
    EXPECT_THAT(r.out, HasSubstr("devices-kept\n")) << r.err;
    if (*c.told == '\0') {
      EXPECT_THAT(r.err, Not(HasSubstr("cannot write"))) << r.err;
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.told));
    }
  }
}

// Regression: with standard output closed the article went into whatever
// took descriptor 1 (libcurl's socket pair), and a closed or folder input
// was read as an empty article; both ended "ok".
TEST_F(RelinkOutput, ClosedOrFolderStandardStreamsAreRefused) {
  WriteFileBytes(home_.path() + "/a.md", article_);
  const struct {
    const char* name;
    std::string redirect;
    const char* told;
  } cases[] = {
      {"standard output closed", "\"$a\" >&-", "standard output is closed"},
      {"standard input closed", "<&-", "standard input is closed"},
      {"standard input a folder", "< /", "standard input is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_->ClearRequests();
    ProgramResult r = RunProgram("/bin/sh",
                                 {"-c", "p=\"$0\"; a=\"$1\"; \"$p\" relink " + c.redirect,
                                  PELORIN_PROGRAM_PATH, home_.path() + "/a.md"},
                                 Environment());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.told));
    EXPECT_FALSE(AnythingTransferred());
  }
}

// -o naming the input: the input is replaced by the result, keeping its
// permissions, and no temporary file stays behind.
TEST_F(RelinkOutput, OutputMayBeTheInput) {
  const std::string path = home_.path() + "/a.md";
  WriteFileBytes(path, article_);
  ::chmod(path.c_str(), 0640);

  ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"relink", path, "-o", path}, Environment());

  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string result = ReadFileBytes(path);
  const std::string head = "# 标题\n![](";
  ASSERT_EQ(result.substr(0, head.size()), head) << result;
  const size_t length =
      PublicAddressLength(std::string_view(result).substr(head.size()), servers_->DownloadDomain());
  ASSERT_NE(length, 0u) << result;
  EXPECT_EQ(result.substr(head.size() + length), ")\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(OtherFiles(home_.path(), {"a.md", "png", "data"}), std::vector<std::string>{});
}

// An article of megabytes (longer than any piece it is read, converted or
// written in) comes back whole around its one relinked link, from a file to
// a file and from standard input to standard output, in either encoding.
TEST_F(RelinkOutput, LongArticleComesBackWhole) {
  std::string prose;
  for (int i = 0; prose.size() < (1u << 20); ++i) {
    prose += "第" + std::to_string(i) + "段：中文与 English prose, 😀 𠀀 (note), a=b+c/d.\n";
  }
  const std::string link = "![](" + servers_->PictureBase() + "/out.png)";
  const std::string article = prose + link + "\n" + prose;
  const std::string input = home_.path() + "/long.md";
  const std::string output = home_.path() + "/long-out.md";
  const struct {
    const char* name;
    bool gb18030;
    bool files;
  } cases[] = {
      {"UTF-8 file to file", false, true},
      {"UTF-8 standard streams", false, false},
      {"GB18030 file to file", true, true},
      {"GB18030 standard streams", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = [&](const std::string& utf8) { return c.gb18030 ? Utf8ToText(utf8) : utf8; };
    std::vector<std::string> args = {"relink"};
    if (c.gb18030) args.insert(args.end(), {"--encoding", "gb18030"});
    if (c.files) {
      WriteFileBytes(input, encoded(article));
      args.insert(args.end(), {input, "-o", output});
    }
    const ProgramResult r =
        RunProgram(PELORIN_PROGRAM_PATH, args, Environment(), c.files ? "" : encoded(article));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string result = c.files ? ReadFileBytes(output) : r.out;
    const std::string head = encoded(prose) + "![](";
    const std::string tail = ")\n" + encoded(prose);
    ASSERT_GT(result.size(), head.size() + tail.size());
    EXPECT_TRUE(result.compare(0, head.size(), head) == 0) << "the text before the link changed";
    EXPECT_TRUE(result.compare(result.size() - tail.size(), tail.size(), tail) == 0)
        << "the text after the link changed";
    EXPECT_EQ(PublicAddressLength(std::string_view(result).substr(head.size()),
                                  servers_->DownloadDomain()),
              result.size() - head.size() - tail.size());
  }
}

// Regression: with -o naming the input on a full disk, the input was
// truncated before the write failed, and the article was gone. The disk is a
// small tmpfs of a mount namespace of the test's own (unshare).
TEST_F(RelinkOutput, FullDiskUnderOutputLeavesTheInputWhole) {
  ProgramResult probe = RunProgram(
      kUnshare,
      {"--user", "--map-root-user", "--mount", "sh", "-c",
       "mkdir -p \"$0\" && mount -t tmpfs -o size=64k tmpfs \"$0\"", home_.path() + "/probe"},
      {});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs in a namespace of our own: " << probe.err;
  }
  const std::string disk = home_.path() + "/disk";
  WriteFileBytes(home_.path() + "/original.md", article_);
  // In the namespace: mount, put the article there, fill the disk, run, then
  // report what became of the article (the tmpfs ends with the namespace).
  const std::string script =
      "set -u; disk=\"$0\"; program=\"$1\"; original=\"$2\"\n"
      "mkdir -p \"$disk\" && mount -t tmpfs -o size=64k tmpfs \"$disk\" || exit 99\n"
      "cp \"$original\" \"$disk/a.md\"\n"
      "dd if=/dev/zero of=\"$disk/fill\" bs=4k 2>/dev/null\n"
      "\"$program\" relink \"$disk/a.md\" -o \"$disk/a.md\"\n"
      "echo \"exit=$?\"\n"
      "cmp -s \"$original\" \"$disk/a.md\" && echo input-whole\n"
      "ls -A \"$disk\"\n";
  ProgramResult r = RunProgram(kUnshare,
                               {"--user", "--map-root-user", "--mount", "sh", "-c", script, disk,
                                PELORIN_PROGRAM_PATH, home_.path() + "/original.md"},
                               Environment());

  EXPECT_THAT(r.out, HasSubstr("exit=1\n")) << r.err;
  EXPECT_THAT(r.out, HasSubstr("input-whole\n")) << r.err;
  EXPECT_THAT(r.out, HasSubstr("a.md\nfill\n")) << "a temporary file stayed behind";
  EXPECT_THAT(r.out, ::testing::EndsWith("a.md\nfill\n"));
  EXPECT_THAT(r.err, HasSubstr("cannot write " + disk + "/a.md"));
}

}  // namespace
}  // namespace pelorin::test

namespace pelorin::test {
namespace {

// Regression: with --encoding gb18030 a zero byte in a kept address ended the
// report there; every kept link after it went unreported.
TEST(RelinkReportText, ZeroByteDoesNotCutTheReport) {
  // Nothing listens on port 1: both downloads fail at once.
  const std::string article =
      std::string("![](http://127.0.0.1:1/a\0b.png)\n", 32) + "![](http://127.0.0.1:1/c.png)\n";
  std::istringstream in(article);
  std::ostringstream out;
  std::ostringstream err;
  TempFolder home("relink-zero");
  const int code =
      RunCommandLine({"relink", "--encoding", "gb18030", "--access-key", "ak", "--secret-key", "sk",
                      "--bucket", "b", "--domain", "cdn.test", "--upload-host", "127.0.0.1:1",
                      "--pace-ms", "0", "--picture-dir", home.path() + "/png"},
                     in, out, err, false);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), article);
  EXPECT_THAT(err.str(), HasSubstr("http://127.0.0.1:1/a\\0b.png (download failed: "));
  EXPECT_THAT(err.str(), HasSubstr("http://127.0.0.1:1/c.png (download failed: "));
}

}  // namespace
}  // namespace pelorin::test
