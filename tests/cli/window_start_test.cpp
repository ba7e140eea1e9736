// `pelorin` asked for the window where the window cannot come: no display
// named, or a display but no window program beside pelorin (a machine with
// only the command line's package). It then does what it does without a
// display: relinks standard input, or says why and how to use it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace pelorin::test {
namespace {

using ::testing::HasSubstr;

TEST(WindowStart, WithoutWindowTheCommandLineCarriesOn) {
  TempFolder home("window-start");
  // pelorin alone in a folder: no window program beside it.
  const std::string alone = home.path() + "/pelorin";
  std::filesystem::copy_file(PELORIN_PROGRAM_PATH, alone);
  // Enough configuration for a run; the article has no links, so nothing is
  // sent anywhere.
  const std::map<std::string, std::string> env = {
      {"PELORIN_ACCESS_KEY", "ak"},
      {"PELORIN_SECRET_KEY", "sk"},
      {"PELORIN_BUCKET", "b"},
      {"PELORIN_DOMAIN", "cdn.test"},
      {"PELORIN_UPLOAD_HOST", "127.0.0.1:9"},
      {"PELORIN_PICTURE_DIR", home.path() + "/png"},
      {"XDG_CONFIG_HOME", home.path() + "/config"},
      {"XDG_CACHE_HOME", home.path() + "/cache"},
      {"XDG_DATA_HOME", home.path() + "/data"},
  };
  const std::string article = "an article without pictures\n";
  struct Case {
    const char* name;
    std::string program;
    std::string display;
    std::vector<std::string> args;
    int exitCode;
    std::string out;      // standard output, whole
    const char* message;  // part of standard error
  };
  const Case cases[] = {
      {"no display, text on standard input", PELORIN_PROGRAM_PATH, "", {}, 0, article, ""},
      {"no display, window asked for",
       PELORIN_PROGRAM_PATH,
       "",
       {"window"},
       2,
       "",
       "no display for the window"},
      {"display but no window program, text on standard input", alone, ":97", {}, 0, article, ""},
      {"display but no window program, window asked for",
       alone,
       ":97",
       {"window"},
       2,
       "",
       "the window is not installed (pelorin-window cannot be started)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> caseEnv = env;
    caseEnv["DISPLAY"] = c.display;
    caseEnv["WAYLAND_DISPLAY"] = "";
    const ProgramResult r = RunProgram(c.program, c.args, caseEnv, article, 60);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    if (c.exitCode == 2) EXPECT_THAT(r.err, HasSubstr("Usage:"));
  }
}

}  // namespace
}  // namespace pelorin::test
