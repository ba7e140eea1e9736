// The command line's upload, delete, list and config check against the
// emulator: output, messages and exit statuses.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/account_check.h"
#include "cli/storage_commands.h"
#include "http/raw_http_server.h"
#include "storage/recorder.h"
#include "support/servers.h"
#include "cli/config_check.h"

namespace pelorin {
namespace {

// Runs the storage commands in-process through RunStorageCommand against the shared emulator and
// captures the exit status and both output streams in an Outcome; status starts at -1 so a run
// that never set it stands out. EmulatorConfig builds a Config aimed at the emulator's hosts and
// test account. Tests copy that Config and then blank one field or point a host at a Recorder or
// RawHttpServer with canned replies. SetUp resets the emulator and makes a fresh temporary folder,
// so stored objects and logged requests never carry over from one test to the next. RunConfigCheck
// is driven the same way, with string streams for stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the test account's credentials and bucket and all four host addresses from the shared
// server instance; it is called afresh for each case, so one test's edits to its copy never reach
// another.
Config EmulatorConfig() {
  test::EmulatorProcess& servers = test::Servers::Get();
  const test::EmulatorAccount& account = test::Servers::Account();
  Config config;
  config.accessKey = account.accessKey;
  config.secretKey = account.secretKey;
  config.bucket = account.bucket;
  config.domain = servers.DownloadDomain();
  config.uploadHost = servers.UploadHost();
  config.manageHost = servers.ManageHost();
  config.listHost = servers.ListHost();
  return config;
}

// The default argument is evaluated at every call, so a call without a config always gets
// unmodified emulator settings; the two string streams stand in for stdout and stderr, letting
// tests check exactly what each would show.
Outcome Command(const std::vector<std::string>& args, const Config& config = EmulatorConfig()) {
  std::ostringstream out, err;
  Outcome run;
  run.status = RunStorageCommand(args, config, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Quotes each argument and follows it with a space, so {"upload", "a.png"} gives 'upload' 'a.png'
// as a prefix that names the failing table case; no arguments give an empty label.
std::string Label(const std::vector<std::string>& args) {
  std::string label;
  for (const std::string& arg : args) label += "'" + arg + "' ";
  return label;
}

class StorageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset clears the emulator's objects and request log first, so the listing and request checks
    // below see only this test's work.
    test::Servers::Get().Reset();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pelorin-commands-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place and returns null on failure, which is why
    // pattern itself becomes the folder name on success; on failure dir_ stays empty.
    dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  void TearDown() override {
    // The error_code overload of remove_all reports errors instead of throwing, so teardown cannot
    // fail a test, even when dir_ is empty.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Writes in binary mode so the bytes land unchanged; the temporary stream is flushed and closed
  // at the end of its statement, before the path is handed to a command.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

// Every case must fail before any network call: exit kExitUsage, the message on stderr and nothing
// on stdout. The cases cover missing or extra operands, bad options, a missing file and a
// directory, limits outside 1 to 1000 or not numeric, and a config with the secret key or list
// host cleared.
TEST_F(StorageCommandsTest, UsageAndConfigurationErrorsExitWithTwo) {
  const std::string file = WriteFile("a.png", "abc");
  Config noSecret = EmulatorConfig();
  noSecret.secretKey.clear();
  Config noListHost = EmulatorConfig();
  noListHost.listHost.clear();
  struct Case {
    std::vector<std::string> args;
    Config config;
    const char* message;
  } cases[] = {
      {{}, EmulatorConfig(), "no command"},
      {{"frobnicate"}, EmulatorConfig(), "unknown command frobnicate"},
      {{"upload"}, EmulatorConfig(), "upload takes one FILE"},
      {{"upload", file, file}, EmulatorConfig(), "upload takes one FILE"},
      {{"upload", file, "--bogus"}, EmulatorConfig(), "unknown option --bogus"},
      {{"upload", file, "--key"}, EmulatorConfig(), "--key needs a value"},
      {{"upload", file, "--key="}, EmulatorConfig(), "the key is empty"},
      {{"upload", dir_ + "/missing.png"}, EmulatorConfig(), "cannot read"},
      {{"upload", dir_}, EmulatorConfig(), "cannot read"},
      {{"upload", file}, noSecret, "not configured: secret key"},
      {{"delete"}, EmulatorConfig(), "delete takes one KEY"},
      {{"list", "--limit", "0"}, EmulatorConfig(), "--limit takes a number from 1 to 1000"},
      {{"list", "--limit", "1001"}, EmulatorConfig(), "--limit takes a number"},
      {{"list", "--limit", "5x"}, EmulatorConfig(), "--limit takes a number"},
      {{"list", "extra"}, EmulatorConfig(), "unexpected argument extra"},
      {{"list"}, noListHost, "not configured: list host"},
  };
  for (const Case& c : cases) {
    const Outcome run = Command(c.args, c.config);
    EXPECT_EQ(run.status, kExitUsage) << Label(c.args);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Label(c.args) << run.err;
    EXPECT_EQ(run.out, "") << Label(c.args);
  }
  // Checked once after the whole table, because Reset runs only in SetUp: a request from any
  // single case would still be in the log here.
  EXPECT_TRUE(test::Servers::Get().Requests().empty()) << "a usage error sent a request";
}

TEST_F(StorageCommandsTest, HelpForEachCommand) {
  for (const char* command : {"upload", "delete", "list"}) {
    const Outcome run = Command({command, "--help"});
    EXPECT_EQ(run.status, kExitOk) << command;
    // rfind with position 0 can only match at index 0, so a result of 0 means stdout begins with
    // "usage: pelorin" and the command's name.
    EXPECT_EQ(run.out.rfind(std::string("usage: pelorin ") + command, 0), 0u) << run.out;
  }
}

// The first upload has no --key, so its key is the file name; the printed address percent-encodes
// the name's UTF-8 bytes and its space as %20. The --form upload takes the other upload path with
// an explicit key whose slash stays unencoded.
TEST_F(StorageCommandsTest, UploadListDelete) {
  const std::string block = WriteFile("图 1.png", "block bytes");
  const std::string form = WriteFile("form.bin", "form bytes");
  const std::string domain = test::Servers::Get().DownloadDomain();

  Outcome run = Command({"upload", block});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "http://" + domain + "/%E5%9B%BE%201.png\n");
  run = Command({"upload", form, "--form", "--key", "目录/表 单.bin"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "http://" + domain + "/%E7%9B%AE%E5%BD%95/%E8%A1%A8%20%E5%8D%95.bin\n");

  // The printed addresses serve the files.
  httplib::Client download("http://" + domain);
  // Fetching the printed path from the download domain shows that the encoded address resolves to
  // the stored bytes.
  auto got = download.Get("/%E7%9B%AE%E5%BD%95/%E8%A1%A8%20%E5%8D%95.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "form bytes");

  // The plain listing prints every key, one per line, in key order; with --delimiter "/" the key
  // under the directory is folded into its common prefix, which comes after the plain keys.
  run = Command({"list"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "图 1.png\n目录/表 单.bin\n");
  run = Command({"list", "--prefix", "目录/", "--delimiter", "/"});
  EXPECT_EQ(run.out, "目录/表 单.bin\n");
  run = Command({"list", "--delimiter", "/"});
  EXPECT_EQ(run.out, "图 1.png\n目录/\n") << "keys, then the common prefixes";

  // After the delete only the form-uploaded key remains in the listing.
  run = Command({"delete", "图 1.png"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  run = Command({"list"});
  EXPECT_EQ(run.out, "目录/表 单.bin\n");
}

// A key that holds text looking like a blank of the form template is stored
// under exactly that name, by either kind of upload.
TEST_F(StorageCommandsTest, UploadStoresUnderTheKeyAsGiven) {
  const std::string file = WriteFile("f.bin", "some bytes");
  const std::vector<std::vector<std::string>> cases = {
      {"upload", file, "--form", "--key", "a<token>.bin"},
      {"upload", file, "--form", "--key", "b<boundary>.bin"},
      {"upload", file, "--key", "c<token><boundary>.bin"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome run = Command(args);
    EXPECT_EQ(run.status, kExitOk) << Label(args) << run.err;
  }
  // Each key held text shaped like a blank of the form template, <token> or <boundary>; the
  // listing must show all three byte for byte, for the form upload and for the other kind alike.
  const Outcome list = Command({"list"});
  EXPECT_EQ(list.out, "a<token>.bin\nb<boundary>.bin\nc<token><boundary>.bin\n");
}

// Three one-letter files go up by form and are listed two at a time: the first page prints a and b
// on stdout and the marker on stderr as "next marker: " followed by the marker and a newline.
TEST_F(StorageCommandsTest, ListPagesWithLimitAndMarker) {
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(Command({"upload", WriteFile(name, name), "--form"}).status, kExitOk);
  }
  Outcome run = Command({"list", "--limit", "2"});
  EXPECT_EQ(run.status, kExitOk);
  EXPECT_EQ(run.out, "a\nb\n");
  const std::string prefix = "next marker: ";
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  // Strips the prefix and the trailing newline: the length taken is the full size, less the
  // prefix's 13 characters, less 1.
  const std::string marker = run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1);
  // Passing the marker back resumes after b; the last page prints c, and since its marker is empty
  // nothing is printed on stderr.
  run = Command({"list", "--limit", "2", "--marker", marker});
  EXPECT_EQ(run.out, "c\n");
  EXPECT_EQ(run.err, "") << "the last page has no next marker";
}

// Without --limit the command follows the markers to the end, and gives up
// on a service whose marker does not move on instead of asking forever.
TEST_F(StorageCommandsTest, ListFollowsMarkersToTheEnd) {
  // The reply is chosen by the marker in the request line: an empty marker gives m1 with key a, m1
  // gives m2 with key b, and anything else gives an empty marker with key c, which ends the walk.
  // The & on both sides means the match needs marker to sit between other query parameters.
  test::Recorder pages([](const test::RecordedRequest& request) {
    if (request.requestLine.find("&marker=&") != std::string::npos) {
      return test::Recorder::Reply{200, "{\"marker\":\"m1\",\"items\":[{\"key\":\"a\"}]}"};
    }
    if (request.requestLine.find("&marker=m1&") != std::string::npos) {
      return test::Recorder::Reply{200, "{\"marker\":\"m2\",\"items\":[{\"key\":\"b\"}]}"};
    }
    return test::Recorder::Reply{200, "{\"marker\":\"\",\"items\":[{\"key\":\"c\"}]}"};
  });
  Config config = EmulatorConfig();
  config.listHost = pages.Host();
  Outcome run = Command({"list"}, config);
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "a\nb\nc\n");
  // Three requests in all: one per page, and none after the empty marker.
  EXPECT_EQ(pages.Requests().size(), 3u);

  // This host repeats the marker "same" on every reply; the command has to notice the repeat and
  // exit kExitRefused rather than ask again.
  test::Recorder stuck(200, "{\"marker\":\"same\",\"items\":[{\"key\":\"a\"}]}");
  config.listHost = stuck.Host();
  run = Command({"list"}, config);
  EXPECT_EQ(run.status, kExitRefused);
  EXPECT_NE(run.err.find("does not advance"), std::string::npos) << run.err;

  // Regression: a host handing out a new marker with every empty page kept
  // the command asking for ever (this one gives up after 1,000 pages).
  int asked = 0;
  // asked counts replies: the first 999 replies carry new markers m1, m2 and so on with no items,
  // and only the 1000th would end the walk.
  test::Recorder endless([&asked](const test::RecordedRequest&) {
    return test::Recorder::Reply{
        200, ++asked < 1000 ? "{\"marker\":\"m" + std::to_string(asked) + "\",\"items\":[]}"
                            : std::string("{\"marker\":\"\",\"items\":[]}")};
  });
  config.listHost = endless.Host();
  run = Command({"list"}, config);
  EXPECT_EQ(run.status, kExitRefused);
  EXPECT_NE(run.err.find("does not advance: 100 pages brought no new key"), std::string::npos)
      << run.err;
  // The message and this count together pin the limit at 100 pages without a new key, far short of
  // the 1000 pages this host would serve.
  EXPECT_EQ(endless.Requests().size(), 100u);
}

// Regression: keys and error words from a host went to the terminal raw
// (ESC ] 0 retitled it, ESC [ 2 J cleared it) and long error bodies whole.
TEST_F(StorageCommandsTest, ServerWordsReachTheTerminalSafely) {
  // An OSC title sequence followed by 1 MiB of x (1 << 20), used as an error body to test escape
  // removal and length limiting together.
  const std::string longBody = "\x1b]0;owned\x07" + std::string(1 << 20, 'x');
  test::Recorder keys(200,
                      "{\"marker\":\"\",\"items\":[{\"key\":\"a\\u001b]0;owned\\u0007b\"},"
                      "{\"key\":\"c\\u001b[2J\"}]}");
  test::Recorder marker(200, "{\"marker\":\"m\\u001b[1;1H2\",\"items\":[]}");
  test::Recorder words(401, "{\"error\":\"\\u001b[2Jbad\\u009b token\"}");
  test::Recorder body(599, longBody);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string host;
    std::string out;
    const char* err;
  } cases[] = {
      {"listed keys", {"list"}, keys.Host(), "ab\nc\n", ""},
      {"next marker", {"list", "--limit", "1"}, marker.Host(), "", "next marker: m2\n"},
      {"service words", {"list"}, words.Host(), "", "bad token (status 401)"},
      {"long body", {"delete", "k"}, body.Host(), "", "xxx..."},
  };
  for (const Case& c : cases) {
    Config config = EmulatorConfig();
    // Both hosts point at the case's recorder, so list and delete alike reach it.
    config.listHost = config.manageHost = c.host;
    const Outcome run = Command(c.args, config);
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    // In every case neither stream may hold ESC or BEL. stderr must stay under 1000 bytes even for
    // the 1 MiB body, whose expected text shows it cut short and ended with "...".
    EXPECT_EQ((run.out + run.err).find_first_of("\x1b\x07"), std::string::npos) << c.name;
    EXPECT_LT(run.err.size(), 1000u) << c.name;
  }
  Config config = EmulatorConfig();
  config.listHost = words.Host();
  std::ostringstream out, err;
  // The config check quotes the list host's error words inside its own sentence, cleaned the same
  // way; the expected text closes with a parenthesis right after them.
  EXPECT_EQ(RunConfigCheck(config, out, err), kExitRefused);
  EXPECT_NE(err.str().find("answered: bad token)"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << err.str();
}

// Regression: a list host answering 307 to a server with an empty listing
// passed the check ("the keys are accepted", exit 0).
TEST_F(StorageCommandsTest, ConfigCheckRefusesARedirectingHost) {
  // elsewhere would answer like an empty bucket and so would pass a check that followed the
  // redirect; its empty request log shows the 307 was refused, not followed.
  test::Recorder elsewhere(200, "{\"marker\":\"\",\"items\":[]}");
  const std::string location = "http://" + elsewhere.Host() + "/list";
  test::RawHttpServer redirecting(
      [&](const test::RawRequest&) { return test::Reply(307, "", {"Location: " + location}); });
  Config config = EmulatorConfig();
  config.listHost = redirecting.HostPort();
  std::ostringstream out, err;
  EXPECT_EQ(RunConfigCheck(config, out, err), kExitRefused) << out.str();
  EXPECT_NE(err.str().find("redirected to " + location), std::string::npos) << err.str();
  // A refused check must not also print its "accepted" success line on stdout.
  EXPECT_EQ(out.str().find("accepted"), std::string::npos) << out.str();
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Each case is turned down by the service or the network: a key never stored (status 612), a wrong
// secret for both upload kinds and for list (401), and a manage host on port 1 that gives no
// reply. All exit kExitRefused with the message on stderr and nothing on stdout.
TEST_F(StorageCommandsTest, RefusalsExitWithOneAndShowTheServiceMessage) {
  const std::string file = WriteFile("x.png", "x");
  Config wrongSecret = EmulatorConfig();
  // A random secret the emulator does not know, so every signed request is answered with "bad
  // token".
  wrongSecret.secretKey = test::RandomKey();
  Config nobodyHome = EmulatorConfig();
  nobodyHome.manageHost = "127.0.0.1:1";
  struct Case {
    std::vector<std::string> args;
    Config config;
    const char* message;
  } cases[] = {
      {{"delete", "never-stored"}, EmulatorConfig(), "no such file or directory (status 612)"},
      {{"upload", file}, wrongSecret, "bad token"},
      {{"upload", file, "--form"}, wrongSecret, "bad token (status 401)"},
      {{"list"}, wrongSecret, "bad token (status 401)"},
      {{"delete", "x.png"}, nobodyHome, "no reply from 127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    const Outcome run = Command(c.args, c.config);
    EXPECT_EQ(run.status, kExitRefused) << Label(c.args);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Label(c.args) << run.err;
    EXPECT_EQ(run.out, "") << Label(c.args);
  }
  // Storing under a key that exists is refused only when the content differs.
  ASSERT_EQ(Command({"upload", file}).status, kExitOk);
  EXPECT_EQ(Command({"upload", file}).status, kExitOk) << "identical content is no conflict";
  // Different bytes (y) under the existing key x.png must be refused, with the service's "file
  // exists" passed on.
  const Outcome conflict = Command({"upload", WriteFile("y.png", "y"), "--key", "x.png"});
  EXPECT_EQ(conflict.status, kExitRefused);
  EXPECT_NE(conflict.err.find("file exists"), std::string::npos) << conflict.err;
}

// "pelorin config check": exit 0 only when an upload would work, and each
// fault named for what it is; the check itself stores nothing.
TEST_F(StorageCommandsTest, ConfigCheckNamesWhatIsWrong) {
  const Config good = EmulatorConfig();
  std::ostringstream out, err;
  // With an empty bucket the check passes but says the domain went unchecked, since there is no
  // object to fetch through it; the empty listing afterwards shows the check left nothing behind.
  ASSERT_EQ(RunConfigCheck(good, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("not checked, the bucket holds no object yet"), std::string::npos)
      << out.str();
  EXPECT_EQ(Command({"list"}).out, "") << "the check stored something";

  // One stored object, checked.png, gives the later cases something to fetch through the domain.
  ASSERT_EQ(Command({"upload", WriteFile("checked.png", "x")}).status, 0);
  struct Case {
    const char* name;
    // change is a captureless lambda turned into a function pointer and applied to a copy of good,
    // so each case alters one field only.
    void (*change)(Config&);
    int status;
    const char* says;
  } cases[] = {
      {"good", [](Config&) {}, 0, "An upload would work."},
      {"wrong secret key", [](Config& c) { c.secretKey = "not-the-secret"; }, 1,
       "refused the secret key or the access key"},
      {"unknown access key", [](Config& c) { c.accessKey = "nobody"; }, 1,
       "refused the secret key or the access key"},
      {"unknown bucket", [](Config& c) { c.bucket = "no-such-bucket"; }, 1,
       "the bucket \"no-such-bucket\" is unknown"},
      {"another account's bucket", [](Config& c) { c.bucket = "other-bucket"; }, 1,
       "the bucket \"other-bucket\" is unknown"},
      {"dead list host", [](Config& c) { c.listHost = "127.0.0.1:1"; }, 1,
       "the list host 127.0.0.1:1 does not answer"},
      {"dead upload host", [](Config& c) { c.uploadHost = "127.0.0.1:1"; }, 1,
       "the upload host 127.0.0.1:1 does not answer"},
      {"dead domain", [](Config& c) { c.domain = "127.0.0.1:1"; }, 1,
       "the domain 127.0.0.1:1 does not answer"},
      {"domain of another service", [](Config& c) { c.domain = c.uploadHost; }, 1,
       "does not serve the bucket \"test-bucket\": checked.png gave status 404"},
      {"no secret key", [](Config& c) { c.secretKey.clear(); }, 2, "Not configured: secret key"},
      {"no list host", [](Config& c) { c.listHost.clear(); }, 2, "Not configured: list host"},
  };
  for (const Case& c : cases) {
    Config config = good;
    c.change(config);
    std::ostringstream o, e;
    EXPECT_EQ(RunConfigCheck(config, o, e), c.status) << c.name << ": " << e.str();
    // Success text is on stdout and failures are on stderr, so the expected words are sought on
    // the stream that matches the expected status.
    const std::string said = c.status == 0 ? o.str() : e.str();
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    // No case may print the real secret key on either stream.
    EXPECT_EQ((o.str() + e.str()).find(good.secretKey), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace pelorin
