// `pelorin` behind a proxy: every download and upload of a relink goes
// through the proxy setting (before the environment's variables), the
// variables are honoured without it and no_proxy goes around it, a proxy
// that refuses the credentials is named in the reasons without the
// password, and `pelorin config` shows the proxy with its password masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/servers.h"
#include "support/test_proxy.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n", 8) + "behind a proxy" + std::string(90, 'p');
const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + "behind a proxy" + std::string(70, 'j');

// The paths of requests as the proxy passed them on ("http://host:port/x"
// less its scheme and host).
std::multiset<std::string> ForwardedPaths(const TestProxy& proxy) {
  std::multiset<std::string> paths;
  for (const TestProxy::Forwarded& f : proxy.Requests()) {
    const size_t slash = f.target.find('/', std::string("http://").size());
    paths.insert(slash == std::string::npos ? "/" : f.target.substr(slash));
  }
  return paths;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = &Servers::Get();
    servers_->Reset();
    ASSERT_TRUE(AddPicture(*servers_, "via-proxy.png", kPng));
    ASSERT_TRUE(AddPicture(*servers_, "via-proxy.jpg", kJpeg));
    ASSERT_NE(proxy_.Port(), 0);
    WriteFileBytes(home_.path() + "/a.md", "![](" + servers_->PictureBase() + "/via-proxy.png)\n" +
                                               "<img src=\"" + servers_->PictureBase() +
                                               "/via-proxy.jpg\">\n");
  }

  ProgramResult Relink(const std::map<std::string, std::string>& changed) {
    std::map<std::string, std::string> env = ProgramHomeEnvironment(*servers_, home_.path());
    for (const auto& [name, value] : changed) env[name] = value;
    servers_->ClearRequests();
    proxy_.Clear();
    return RunProgram(PELORIN_PROGRAM_PATH,
                      {"relink", home_.path() + "/a.md", "-o", home_.path() + "/out.md"}, env);
  }

  std::string Through(const std::string& password) const {
    return "http://walker:" + password + "@" + proxy_.HostPort();
  }

  EmulatorProcess* servers_ = nullptr;
  TempFolder home_{"proxy"};
  TestProxy proxy_{"walker", "pass-4-proxy"};
};

TEST_F(ProxyTest, EveryDownloadAndUploadOfARelinkGoesThroughTheSetting) {
  // The setting from the user file; a variable naming a proxy where none
  // listens must lose to it.
  std::filesystem::create_directories(home_.path() + "/config/pelorin");
  WriteFileBytes(home_.path() + "/config/pelorin/config",
                 "proxy = " + Through("pass-4-proxy") + "\n");
  const ProgramResult r = Relink({{"http_proxy", "http://127.0.0.1:1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::multiset<std::string> logged;
  int downloads = 0;
  int uploads = 0;
  for (const LoggedRequest& request : servers_->Requests()) {
    logged.insert(request.target);
    downloads += request.server == "pictures";
    uploads += request.server == "upload";
  }
  EXPECT_EQ(downloads, 2);
  EXPECT_GE(uploads, 2);
  EXPECT_EQ(ForwardedPaths(proxy_), logged) << "every request the servers saw came by the proxy";
  EXPECT_EQ(proxy_.Refused(), 0);
  const std::string out = ReadFileBytes(home_.path() + "/out.md");
  const std::string domain = "http://" + servers_->DownloadDomain() + "/";
  ASSERT_NE(out.find(domain), std::string::npos) << out;
  const size_t at = out.find(domain);
  EXPECT_EQ(FetchPublic(*servers_, out.substr(at, out.find(')', at) - at)), kPng);
}

TEST_F(ProxyTest, VariablesSettingAndCredentials) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool through;  // requests reached the servers by the proxy
    int exitCode;
    std::string said;  // part of standard error
  };
  const Case cases[] = {
      {"http_proxy without the setting", {{"http_proxy", Through("pass-4-proxy")}}, true, 0, ""},
      {"all_proxy stands in for http_proxy", {{"ALL_PROXY", Through("pass-4-proxy")}}, true, 0, ""},
      {"no_proxy goes around the variable",
       {{"http_proxy", Through("pass-4-proxy")}, {"no_proxy", "localhost,127.0.0.1"}},
       false,
       0,
       ""},
      {"no_proxy goes around the setting too",
       {{"PELORIN_PROXY", Through("pass-4-proxy")}, {"NO_PROXY", "127.0.0.1"}},
       false,
       0,
       ""},
      {"wrong credentials",
       {{"PELORIN_PROXY", Through("not-the-pass-word")}},
       false,
       1,
       "the proxy http://walker:***@" + proxy_.HostPort() +
           " refused the credentials of user \"walker\" (HTTP 407)"},
      {"no credentials",
       {{"PELORIN_PROXY", "http://" + proxy_.HostPort()}},
       false,
       1,
       "the proxy http://" + proxy_.HostPort() + " asks for credentials (HTTP 407)"},
      {"a proxy where none listens",
       {{"PELORIN_PROXY", "http://walker:not-the-pass-word@127.0.0.1:1"}},
       false,
       1,
       "through http://walker:***@127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult r = Relink(c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.said));
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("not-the-pass-word")));
    EXPECT_EQ(proxy_.Requests().empty(), !c.through);
    if (c.exitCode == 0) {
      EXPECT_EQ(proxy_.Refused(), 0);
    }
  }
}

TEST_F(ProxyTest, ConfigShowsTheProxyWithoutItsPassword) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // part of the output or of standard error
  };
  const Case cases[] = {
      {"the option",
       {},
       {"--proxy", "socks5h://me:hunter2@127.0.0.1:1080"},
       0,
       "proxy: socks5h://me:***@127.0.0.1:1080\n"},
      {"the variables, and where they come from",
       {{"http_proxy", "me:hunter2@127.0.0.1:3128"},
        {"HTTPS_PROXY", "https://127.0.0.1:3129/"},
        {"no_proxy", "localhost"}},
       {},
       0,
       "proxy: http://me:***@127.0.0.1:3128 for http:// (http_proxy), https://127.0.0.1:3129 for "
       "https:// (HTTPS_PROXY); straight to localhost (no_proxy)\n"},
      {"none", {}, {}, 0, "proxy: (none)\n"},
      {"an unknown scheme",
       {{"PELORIN_PROXY", "ftp://me:hunter2@127.0.0.1:21"}},
       {},
       2,
       "PELORIN_PROXY: the proxy \"ftp://me:***@127.0.0.1:21\" cannot be used: the scheme \"ftp\""},
      {"a variable that is no proxy",
       {{"https_proxy", "http://me:hunter2@127.0.0.1:99999"}},
       {},
       2,
       "https_proxy: the port \"99999\" is not from 1 to 65535 "
       "(\"http://me:***@127.0.0.1:99999\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = ProgramHomeEnvironment(*servers_, home_.path());
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, args, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace pelorin::test
