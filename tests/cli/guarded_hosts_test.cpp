// Sites that refuse hot-linked pictures: `pelorin relink` against a picture
// site that checks the Referer, with the referer rules, the article's
// address and the second try after a 403.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/servers.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;

TEST(GuardedHosts, RefererRulesTheArticleAndASecondTryAfter403) {
  EmulatorProcess& servers = Servers::Get();
  servers.Reset();
  const std::string site = servers.PictureBase();
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "guarded picture";
  ASSERT_TRUE(AddPicture(servers, "g.png", bytes));
  struct Case {
    const char* name;
    std::string rules;  // the referer setting; empty: none
    std::string front;  // the article's front matter, without its fences
    std::vector<std::string> options;
    std::string path;  // of the picture on the site
    // Whether the picture ends up uploaded and the article's link replaced.
    bool moves;
    std::vector<std::string> referers;  // of the requests sent, in order ("" for none)
    std::string report;                 // part of the link's JSON outcome
  };
  // The site's own address, which is sent as the Referer on the second try after a 403 when no
  // rule applies.
  const std::string own = site + "/";
  // Judging by the cases, a from= query makes the emulator accept only a Referer from that origin.
  // A bare /_/referer/ path accepts only the site's own address, and /_/noreferer/ accepts a
  // request with none.
  const std::string other = "/_/referer/g.png?from=http%3A%2F%2Fother.test%2F";
  const Case cases[] = {
      {"no rule: none, then the site's own after a 403",
       "",
       "",
       {},
       "/_/referer/g.png",
       true,
       {"", own},
       "\"referer\":\"" + own + "\",\"referer_after_403\":true"},
      {"no rule, a site that wants none",
       "",
       "",
       {},
       "/_/noreferer/g.png",
       true,
       {""},
       "\"state\":\"relinked\",\"address\""},
      {"a rule of none is not second-guessed",
       "127.0.0.1=none",
       "",
       {},
       "/_/referer/g.png",
       false,
       {""},
       "download failed: HTTP 403\""},
      {"article from the option",
       "127.0.0.1=article",
       "",
       {"--article-url", "http://blog.test/p/1"},
       "/_/referer/g.png?from=http%3A%2F%2Fblog.test%2F",
       true,
       {"http://blog.test/p/1"},
       "\"referer\":\"http://blog.test/p/1\""},
      // The front matter's address is a link of the article too: on a port
      // of this machine where nothing answers, it is kept.
      {"article from the front matter",
       "other.test=none *=article",
       "title: t\nurl: \"http://127.0.0.1:1/p/2\"\n",
       {},
       "/_/referer/g.png?from=http%3A%2F%2F127.0.0.1%3A1%2F",
       true,
       {"http://127.0.0.1:1/p/2"},
       "\"referer\":\"http://127.0.0.1:1/p/2\""},
      {"a fixed address",
       "127.0.0.*=http://other.test/x",
       "",
       {},
       other,
       true,
       {"http://other.test/x"},
       ""},
      {"refused both times: the report says so",
       "",
       "",
       {},
       other,
       false,
       {"", own},
       "HTTP 403, also with Referer " + own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home("guarded");
    std::map<std::string, std::string> env = ProgramHomeEnvironment(servers, home.path());
    env["PELORIN_REFERER"] = c.rules;
    env["PELORIN_USER_AGENT"] = "PelorinTest/1.0";
    // Front matter, when given, is wrapped in "---" fences ahead of the single picture.
    const std::string article =
        (c.front.empty() ? "" : "---\n" + c.front + "---\n") + "![](" + site + c.path + ")\n";
    WriteFileBytes(home.path() + "/a.md", article);
    std::vector<std::string> args = {"relink", home.path() + "/a.md", "-o", home.path() + "/out.md",
                                     "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The log is cleared so that it holds only this case's requests.
    servers.ClearRequests();

    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, args, env);

    // A case with front matter exits 1 even when the picture moves. Its url points at port 1 of
    // this machine, where nothing answers, so that link fails and is kept.
    EXPECT_EQ(r.exitCode, c.moves && c.front.empty() ? 0 : 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.report));
    std::vector<std::string> sent;
    for (const LoggedRequest& request : servers.Requests()) {
      // Only requests to the picture site are compared; uploads and other requests are skipped.
      if (request.server != "pictures") continue;
      sent.push_back(request.Header("Referer"));
      // Every picture request must carry the configured user agent, on the first try and on the
      // retry alike.
      EXPECT_EQ(request.Header("User-Agent"), "PelorinTest/1.0");
    }
    EXPECT_EQ(sent, c.referers);
    if (c.moves) {
      const std::string out = ReadFileBytes(home.path() + "/out.md");
      // Adding 4 skips "![](" to reach the new address, which ends at the first ")".
      const size_t at = out.find("![](") + 4;
      EXPECT_EQ(FetchPublic(servers, out.substr(at, out.find(')', at) - at)), bytes);
    }
  }
}

// Each value lacks something a rule needs: an "=", a host before it, or a value after it that is
// an accepted keyword or address. The config command refuses each with exit 2 and quotes the rule.
TEST(GuardedHosts, RulesThatAreNotRulesAreRefused) {
  TempFolder home("guarded-bad");
  for (const char* bad : {"example.test", "=origin", "a.test=sometimes", "a.test=ftp://x/"}) {
    std::map<std::string, std::string> env = ProgramHomeEnvironment(Servers::Get(), home.path());
    env["PELORIN_REFERER"] = bad;
    ProgramResult r = RunProgram(PELORIN_PROGRAM_PATH, {"config"}, env);
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_THAT(r.err, HasSubstr("referer rule \"" + std::string(bad) + "\" is not")) << bad;
  }
}

}  // namespace
}  // namespace pelorin::test
