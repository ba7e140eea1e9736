// Configuration: the order of the sources, the user file's syntax, options
// among other arguments, what a relink run misses, and the secret key kept
// out of every printed text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "session/config.h"
#include "session/stores.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an Environment from a fixed map, so a test never reads the real process environment. A
// name absent from the map yields nullopt, which is not the same as a name mapped to an empty
// string; the XDG_CONFIG_HOME = "" case below relies on that difference.
Environment FakeEnvironment(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda's capture, so the returned function owns its copy and still
  // works after the caller's map is gone.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Gives each test its own config home under the temp directory. The folder name carries the
// process id, so two test processes running at once don't share it. Tests point XDG_CONFIG_HOME at
// home_, which makes LoadConfig read home_/pelorin/config.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("pelorin-config-" + std::to_string(::getpid()));
    // The pelorin subfolder must exist before WriteUserFile runs, because an ofstream does not
    // create missing directories.
    fs::create_directories(home_ / "pelorin");
  }
  // Removes the whole tree, so a later run that gets the same pid starts with no leftover config
  // file.
  void TearDown() override { fs::remove_all(home_); }
  void WriteUserFile(const std::string& text) {
    // Binary mode writes the text byte for byte with no newline translation. The temporary stream
    // is flushed and closed at the end of this statement, before any LoadConfig reads the file.
    std::ofstream(home_ / "pelorin" / "config", std::ios::binary) << text;
  }
  fs::path home_;
};

// Traces the precedence file < environment < options. Access and secret key come only from the
// file. Bucket is set in the file and the environment, and the environment wins. Domain is set in
// all three, and the option wins. listHost comes only from the environment, and manageHost only
// from an option.
TEST_F(ConfigFileTest, LaterSourcesWin) {
  // The text also exercises the file syntax: a "#" comment line, a blank line, spaces around "="
  // being optional, and leading and trailing spaces trimmed off ("  secret_key=SK-from-file  "
  // gives "SK-from-file").
  WriteUserFile(
      "# account\n"
      "access_key = AK-from-file\n"
      "  secret_key=SK-from-file  \n"
      "\n"
      "bucket = file-bucket\n"
      "domain = file.test\n"
      "upload_host = up.file.test:81\n"
      "pace_ms = 250\n");
  Environment env = FakeEnvironment({{"XDG_CONFIG_HOME", home_.string()},
                                     {"PELORIN_BUCKET", "env-bucket"},
                                     {"PELORIN_DOMAIN", "env.test"},
                                     {"PELORIN_PACE_MS", "0"},
                                     {"PELORIN_LIST_HOST", "list.env.test"}});

  // Options are recognised both before and after the positional "in.md", and in both forms:
  // "--domain value" and "--manage-host=value".
  ConfigLoad load =
      LoadConfig({"relink", "--domain", "opt.test:9000", "in.md", "--manage-host=m.opt"}, env);

  // ASSERT stops the test here, so a load error shows up as one failure instead of a string of
  // wrong fields.
  ASSERT_EQ(load.result.message, "");
  EXPECT_EQ(load.config.accessKey, "AK-from-file");
  EXPECT_EQ(load.config.secretKey, "SK-from-file");
  EXPECT_EQ(load.config.bucket, "env-bucket");
  EXPECT_EQ(load.config.domain, "opt.test:9000");
  EXPECT_EQ(load.config.uploadHost, "up.file.test:81");
  EXPECT_EQ(load.config.manageHost, "m.opt");
  EXPECT_EQ(load.config.listHost, "list.env.test");
  // The environment's 0 replaces the file's 250, so zero counts as a real value and not as unset.
  EXPECT_EQ(load.config.pace, std::chrono::milliseconds(0));
  // rest keeps the command and the positional argument in their original order, with every option
  // and its value removed.
  EXPECT_THAT(load.rest, ElementsAre("relink", "in.md"));
}

// Each case rewrites the whole user file and expects the message to name the 1-based line of the
// offending entry. HasSubstr allows more text around that part.
TEST_F(ConfigFileTest, MalformedUserFileIsReportedWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"bucket = b\nno equals sign\n", "config line 2: expected \"key = value\""},
      {"colour = blue\n", "config line 1: unknown key \"colour\""},
      {"pace_ms = soon\n", "config line 1: pace must be a whole number"},
      {"pace_ms = -5\n", "config line 1: pace must be a whole number"},
      {"pace_ms = 99999999\n", "config line 1: pace must be a whole number"},
      // Public addresses are "http://" + domain + "/" + key: a scheme or a
      // path here gave every relinked link an address to nothing.
      {"domain = http://cdn.test\n", "config line 1: domain must be a host"},
      {"bucket = b\ndomain = cdn.test/pictures\n", "config line 2: domain must be a host"},
  };
  for (const Case& c : cases) {
    // Labels every failure with the file text that caused it.
    SCOPED_TRACE(c.text);
    WriteUserFile(c.text);
    // Only XDG_CONFIG_HOME is set, so the file just written is the only source besides the
    // defaults.
    ConfigLoad load = LoadConfig({}, FakeEnvironment({{"XDG_CONFIG_HOME", home_.string()}}));
    EXPECT_THAT(load.result.message, HasSubstr(c.error));
  }
}

// Lookup order traced: XDG_CONFIG_HOME, then HOME + "/.config", then APPDATA joined with
// backslashes. An empty XDG_CONFIG_HOME counts as unset, and with none of the variables set the
// path is empty.
TEST(ConfigTest, UserFileFallsBackToHomeAndMayBeAbsent) {
  EXPECT_EQ(UserConfigPath(FakeEnvironment({{"HOME", "/home/u"}})),
            "/home/u/.config/pelorin/config");
  EXPECT_EQ(UserConfigPath(FakeEnvironment({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}})),
            "/home/u/.config/pelorin/config");
  EXPECT_EQ(UserConfigPath(FakeEnvironment({{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}})),
            "C:\\Users\\u\\AppData\\Roaming\\pelorin\\config");
  // With both APPDATA and HOME set, HOME is chosen, so APPDATA is used only when HOME is absent.
  EXPECT_EQ(UserConfigPath(FakeEnvironment({{"APPDATA", "C:\\Roaming"}, {"HOME", "/home/u"}})),
            "/home/u/.config/pelorin/config");
  EXPECT_EQ(UserConfigPath(FakeEnvironment({})), "");
  // Points at a file that doesn't exist: a missing user file is not an error, and the load
  // succeeds with an empty message.
  ConfigLoad load =
      LoadConfig({}, FakeEnvironment({{"XDG_CONFIG_HOME", "/nonexistent/pelorin-test"}}));
  EXPECT_EQ(load.result.message, "");
}

TEST(ConfigTest, OptionErrorsAndTheEndOfOptions) {
  // Checks three things. An option at the very end with no value is an error that names the
  // option. The "=" form is validated like the file's pace_ms. Nothing after "--" is read as an
  // option.
  Environment none = FakeEnvironment({});
  EXPECT_EQ(LoadConfig({"relink", "--bucket"}, none).result.message,
            "option --bucket needs a value");
  EXPECT_THAT(LoadConfig({"--pace-ms=fast"}, none).result.message,
              HasSubstr("pace must be a whole number"));
  // "--" ends option parsing. The "--bucket" after it is not applied, so bucket stays empty, and
  // rest keeps "--" itself along with everything that follows it.
  ConfigLoad load = LoadConfig({"upload", "--", "--bucket", "x"}, none);
  EXPECT_EQ(load.result.message, "");
  EXPECT_EQ(load.config.bucket, "");
  EXPECT_THAT(load.rest, ElementsAre("upload", "--", "--bucket", "x"));
}

TEST(ConfigTest, TransfersAtOnceAndRetriesAreBoundedCounts) {
  Environment none = FakeEnvironment({});
  // The defaults with no source at all are 4 jobs and 3 retries.
  const Config defaults = LoadConfig({}, none).config;
  EXPECT_EQ(defaults.jobs, 4);
  EXPECT_EQ(defaults.retries, 3);
  // Both options override larger environment values, and retries accepts 0.
  ConfigLoad load = LoadConfig({"--jobs", "1", "--retries=0"},
                               FakeEnvironment({{"PELORIN_JOBS", "8"}, {"PELORIN_RETRIES", "5"}}));
  EXPECT_EQ(load.result.message, "");
  EXPECT_EQ(load.config.jobs, 1) << "the option wins over the environment";
  EXPECT_EQ(load.config.retries, 0);
  // 256 is accepted, so the upper bound for jobs is inclusive; 257 in the list below is the first
  // value refused.
  EXPECT_EQ(LoadConfig({}, FakeEnvironment({{"PELORIN_JOBS", "256"}})).config.jobs, 256);
  // Refused values include a value just outside each range (jobs 0 and 257, retries 11), a word, a
  // negative number, an empty value and a large number. Each one is loaded alone, with no
  // environment.
  for (const char* bad : {"--jobs=0", "--jobs=257", "--jobs=two", "--jobs=-1", "--retries=11",
                          "--retries=", "--jobs=99999"}) {
    EXPECT_THAT(LoadConfig({bad}, none).result.message, HasSubstr("must be a whole number from"))
        << bad;
  }
}

// --local alone must not swallow the file name after it.
TEST(ConfigTest, LocalIsAFlagWhoseOptionNeedsNoValue) {
  // local defaults to false when no source sets it.
  EXPECT_FALSE(LoadConfig({}, FakeEnvironment({})).config.local);
  // "--local" takes no value, so "post.md" stays a positional argument in rest and is not consumed
  // as the option's value.
  ConfigLoad load = LoadConfig({"relink", "--local", "post.md"}, FakeEnvironment({}));
  EXPECT_TRUE(load.config.local);
  EXPECT_EQ(load.rest, (std::vector<std::string>{"relink", "post.md"}));
  // An explicit "--local=no" overrides PELORIN_LOCAL=yes, following the same
  // option-over-environment order as the other settings.
  EXPECT_FALSE(
      LoadConfig({"--local=no"}, FakeEnvironment({{"PELORIN_LOCAL", "yes"}})).config.local);
  // "ON" in capitals is accepted as yes.
  EXPECT_TRUE(LoadConfig({}, FakeEnvironment({{"PELORIN_LOCAL", "ON"}})).config.local);
  Config fromFile;
  // ApplyConfigText applies user-file text directly to a Config, with no file on disk, and returns
  // an empty string when every line is accepted.
  EXPECT_EQ(ApplyConfigText("local = true\n", fromFile), "");
  EXPECT_TRUE(fromFile.local);
  // A word outside the accepted yes/no words is refused with a message naming the setting.
  EXPECT_THAT(LoadConfig({"--local=maybe"}, FakeEnvironment({})).result.message,
              HasSubstr("local must be yes or no"));
}

// The --keys option overrides PELORIN_KEYS, which would give a different form. Describe prints the
// keys pattern and the Referer rules as they were given. Find on a host under a.test returns the
// origin rule, not the catch-all none rule.
TEST(ConfigTest, KeysRefererAndUserAgentSettings) {
  ConfigLoad load = LoadConfig({"--keys", "{year}/{name}.{ext}", "--user-agent=Test/1"},
                               FakeEnvironment({{"PELORIN_KEYS", "content"},
                                                {"PELORIN_REFERER", "*.a.test=origin, *=none"}}));
  ASSERT_EQ(load.result.message, "");
  EXPECT_EQ(load.config.keys.form(), KeyPattern::Form::kPattern) << "the option wins";
  EXPECT_EQ(load.config.userAgent, "Test/1");
  EXPECT_THAT(Describe(load.config), HasSubstr("keys: {year}/{name}.{ext}\n"));
  EXPECT_THAT(Describe(load.config), HasSubstr("Referer rules: *.a.test=origin, *=none\n"));
  // Find returns a pointer that is null when no rule matches; this ASSERT guards the dereference
  // on the next line.
  ASSERT_NE(load.config.referer.Find("http://img.a.test/x.png"), nullptr);
  EXPECT_EQ(load.config.referer.Find("http://img.a.test/x.png")->kind, RefererRules::Kind::kOrigin);
  // With no keys setting, the pattern's form is kTime.
  EXPECT_EQ(LoadConfig({}, FakeEnvironment({})).config.keys.form(), KeyPattern::Form::kTime);
  // Refused patterns: an unknown field, a sha1 digit count that is too large, a pattern with no
  // field at all, and one containing "..".
  const struct {
    const char* value;
    const char* says;
  } bad[] = {
      {"{nope}", "unknown field {nope} in the keys pattern"},
      {"{sha1:99}", "{sha1:99} in the keys pattern: the digits kept"},
      {"fixed.png", "holds no field"},
      {"../{name}", "(found \"..\")"},
  };
  for (const auto& b : bad) {
    EXPECT_THAT(LoadConfig({"--keys", b.value}, FakeEnvironment({})).result.message,
                HasSubstr(b.says))
        << b.value;
  }
}

// Settings that take one of a few names: a name is taken as it is, anything
// else is refused with the names it could have been.
TEST(ConfigTest, ChoicesTakeOnlyTheirNames) {
  Environment none = FakeEnvironment({});
  // upload defaults to "block" and can be set from the environment or by an option. "--backend
  // block" is accepted.
  EXPECT_EQ(LoadConfig({}, none).config.upload, "block");
  EXPECT_EQ(LoadConfig({"--upload=auto"}, none).config.upload, "auto");
  EXPECT_EQ(LoadConfig({}, FakeEnvironment({{"PELORIN_UPLOAD", "form"}})).config.upload, "form");
  EXPECT_EQ(LoadConfig({"--backend", "block"}, none).result.message, "");
  // Each message lists the allowed names and quotes the given value; an empty value is quoted as
  // "".
  const struct {
    const char* option;
    const char* told;
  } bad[] = {
      {"--upload=blocks", "upload must be one of block, form, auto; got \"blocks\""},
      {"--upload=", "upload must be one of block, form, auto; got \"\""},
      {"--backend=elsewhere", "backend must be one of block"},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(LoadConfig({c.option}, none).result.message, HasSubstr(c.told)) << c.option;
  }
}

TEST(ConfigTest, MissingSettingsForARun) {
  Config c;
  // Missing settings come in a fixed order: access key, secret key, bucket, domain, upload host.
  EXPECT_THAT(MissingForRelink(c),
              ElementsAre("access key", "secret key", "bucket", "domain", "upload host"));
  c.accessKey = "a";
  c.secretKey = "s";
  c.bucket = "b";
  c.uploadHost = "up.test";
  EXPECT_THAT(MissingForRelink(c), ElementsAre("domain"));
  // The message names each missing setting, its environment variable and its config-file key.
  EXPECT_EQ(MissingMessage(MissingForRelink(c)),
            "Not configured: domain.\nSet them in the environment (PELORIN_DOMAIN), with options, "
            "or as \"key = value\" lines in $XDG_CONFIG_HOME/pelorin/config (domain).");
  c.domain = "d";
  EXPECT_TRUE(MissingForRelink(c).empty());
  // An empty list gives an empty message, so callers can print the result without checking it
  // first.
  EXPECT_EQ(MissingMessage({}), "");
}

TEST(ConfigTest, SecretKeyIsNeverPrinted) {
  const std::string secret = "SEMVPV-5n2w8t5z8e9x8o3a4u8b9j2u0l6l7i3j4s2t9a6y";
  Config c;
  c.secretKey = secret;
  c.accessKey = "AK";
  // Describe shows the access key in full but prints only "(set)" in place of the secret key.
  EXPECT_THAT(Describe(c), Not(HasSubstr(secret)));
  EXPECT_THAT(Describe(c), HasSubstr("secret key: (set)"));
  EXPECT_THAT(Describe(c), HasSubstr("access key: AK"));
  // A bad value next to it does not quote it either.
  ConfigLoad load = LoadConfig({"--secret-key", secret, "--pace-ms", "x"}, FakeEnvironment({}));
  EXPECT_THAT(load.result.message, Not(HasSubstr(secret)));
}

TEST(ConfigTest, S3SectionSizesAndContradictions) {
  Environment none = FakeEnvironment({});
  const std::vector<std::string> s3 = {"--backend", "s3", "--endpoint", "http://127.0.0.1:9000"};
  const auto load = [&](std::vector<std::string> args) {
    args.insert(args.begin(), s3.begin(), s3.end());
    return LoadConfig(args, none);
  };
  const Config defaults = load({}).config;
  // The defaults are 16 << 20 = 16777216 bytes for the threshold and 8 << 20 = 8388608 bytes for
  // the part size.
  EXPECT_EQ(defaults.multipartThreshold, 16 << 20);
  EXPECT_EQ(defaults.multipartPartSize, 8 << 20);
  // Sizes are plain bytes or take a K, M or G suffix, optionally followed by "iB". 5242880 (5 MiB,
  // also 5120K = 5120 × 1024) is accepted, but 5242879 and 4M are refused. 1G is accepted and 6G
  // is refused. An unknown suffix, a suffix alone, an empty value and 99999999999 are refused.
  const struct {
    const char* value;
    std::int64_t bytes;  // -1: refused as a part size
  } sizes[] = {
      {"5242880", 5 << 20}, {"5M", 5 << 20}, {"5MiB", 5 << 20}, {"1G", 1 << 30}, {"5120K", 5 << 20},
      {"5242879", -1},      {"4M", -1},      {"6X", -1},        {"M", -1},       {"", -1},
      {"99999999999", -1},  {"6G", -1},
  };
  for (const auto& size : sizes) {
    const ConfigLoad got = load({"--multipart-part-size", size.value});
    if (size.bytes < 0) {
      EXPECT_THAT(got.result.message, HasSubstr("multipart_part_size must be a number of bytes"))
          << size.value;
    } else {
      EXPECT_EQ(got.result.message, "") << size.value;
      EXPECT_EQ(got.config.multipartPartSize, size.bytes) << size.value;
    }
  }
  // The threshold has no such lower limit: 1 byte is accepted.
  EXPECT_EQ(load({"--multipart-threshold", "1"}).config.multipartThreshold, 1);

  // Faults of single values, or of values together, once every source is in.
  for (const auto& [args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--addressing", "virtual"}, "addressing = virtual needs a host name"},
           {{"--addressing", "dns"}, "addressing must be virtual or path"},
           {{"--endpoint", "s3.example.test"}, "endpoint is not http://host[:port]"},
           {{"--endpoint", "https://s3.example.test/path"}, "endpoint is not http://host[:port]"},
           {{"--bucket", "Upper_Case"}, "bucket name"},
           {{"--public-url", "cdn.example.test"}, "public_url must begin with http"},
       }) {
    // Covers virtual addressing on an IP endpoint, an unknown addressing word, an endpoint with no
    // scheme or with a path, a bucket name with capitals and an underscore, and a public_url with
    // no scheme.
    EXPECT_THAT(load(args).result.message, HasSubstr(says)) << args[0] << " " << args[1];
  }
  // This passes only because the later --endpoint replaces the IP endpoint put in front, giving
  // virtual addressing a host name.
  EXPECT_EQ(
      load({"--addressing", "virtual", "--endpoint", "https://s3.example.test"}).result.message,
      "");
  // The block backend takes none of this to heart.
  EXPECT_EQ(LoadConfig({"--addressing", "dns"}, none).result.message, "");

  // Shown: the s3 section, not the block one, and no secret.
  Config c =
      load({"--session-token", "TOKEN-kept-back", "--secret-key", "SECRET-kept-back"}).config;
  // For s3, Describe shows the endpoint, shows "(set)" for the token and the secret, and leaves
  // out the block backend's upload host.
  const std::string shown = Describe(c);
  EXPECT_THAT(shown, HasSubstr("endpoint: http://127.0.0.1:9000"));
  EXPECT_THAT(shown, HasSubstr("session token: (set)"));
  EXPECT_THAT(shown, Not(HasSubstr("kept-back")));
  EXPECT_THAT(shown, Not(HasSubstr("upload host")));
  c.endpoint.clear();
  // With the endpoint cleared, s3 asks for the endpoint, access key and bucket, in that order. The
  // secret key is set here, and domain and upload host are not asked for.
  EXPECT_THAT(MissingForRelink(c), ElementsAre("endpoint", "access key", "bucket"));
}

// Where a bucket's own addresses are: on an endpoint that serves many
// buckets by path, the path counts, so another bucket's pictures there move.
TEST(PublicDomain, TheBucketsOwnPlace) {
  const Environment none = FakeEnvironment({});
  const struct {
    std::vector<std::string> args;
    // The results traced: path addressing (used here for the IP endpoint) gives host:port/bucket.
    // The key prefix is left out of the domain. Virtual addressing gives bucket.host. The public
    // URL gives its host and path without the scheme or trailing slash.
    const char* domain;
  } cases[] = {
      {{"--endpoint", "http://127.0.0.1:9000"}, "127.0.0.1:9000/mine"},
      {{"--endpoint", "http://127.0.0.1:9000", "--key-prefix", "blog/"}, "127.0.0.1:9000/mine"},
      {{"--endpoint", "https://s3.example.test", "--addressing", "virtual"},
       "mine.s3.example.test"},
      {{"--endpoint", "https://s3.example.test", "--addressing", "path"},
       "s3.example.test/mine"},
      {{"--endpoint", "http://127.0.0.1:9000", "--public-url", "https://cdn.example.test/pics/"},
       "cdn.example.test/pics"},
  };
  for (const auto& c : cases) {
    // Each case starts from the s3 backend with bucket "mine", then appends its own options.
    std::vector<std::string> args = {"--backend", "s3", "--bucket", "mine"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ConfigLoad load = LoadConfig(args, none);
    // Stops at a load error; c.domain in the output names the case that failed.
    ASSERT_EQ(load.result.message, "") << c.domain;
    EXPECT_EQ(PublicDomain(load.config), c.domain);
  }
  Config block;
  block.domain = "cdn.example.test";
  // For the block backend, PublicDomain returns the configured domain unchanged.
  EXPECT_EQ(PublicDomain(block), "cdn.example.test");
}

}  // namespace
}  // namespace pelorin
