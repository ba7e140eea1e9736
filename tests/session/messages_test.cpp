// The command line's messages: arguments placed into translated patterns, and
// the program speaking Chinese for zh_* and English otherwise, with the
// catalogue found in the build tree.
#include "session/messages.h"

#include <gtest/gtest.h>

#include "support/program_runner.h"

namespace pelorin {
namespace {

TEST(Fill, PlacesArgumentsByNumber) {
  struct Case {
    const char* name;
    std::string_view pattern;
    std::initializer_list<std::string_view> args;
    const char* filled;
  } cases[] = {
      {"in order", "{1} of {2}", {"a", "b"}, "a of b"},
      {"a translation turns them round", "{2} 中的 {1}", {"a", "b"}, "b 中的 a"},
      {"one place twice", "{1} {2}; check {1}", {"host", "h:1"}, "host h:1; check host"},
      {"a place without its argument stays", "{1} {3}", {"a"}, "a {3}"},
      {"an argument is not searched for places", "{1}{2}", {"{2}", "x"}, "{2}x"},
      {"braces that are no place", "{} {0} {12} {1", {"a"}, "{} {0} {12} {1"},
      {"a place at the very end", "x{1}", {"y"}, "xy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(c.pattern, c.args), c.filled) << c.name;
  }
}

// The program itself, uninstalled: LANGUAGE picks Chinese even in the
// C.UTF-8 locale (no Chinese locale needs to be generated), and the "C"
// locale keeps English whatever LANGUAGE says.
TEST(Messages, ProgramSpeaksTheLanguageOfItsLocale) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {"Chinese", {{"LANGUAGE", "zh_CN"}, {"LC_ALL", "C.UTF-8"}}, "未知命令“frob”"},
      {"any zh_*", {{"LANGUAGE", "zh_TW"}, {"LC_ALL", "C.UTF-8"}}, "未知命令“frob”"},
      {"another language", {{"LANGUAGE", "fr"}, {"LC_ALL", "C.UTF-8"}}, "unknown command \"frob\""},
      {"C locale", {{"LANGUAGE", "zh_CN"}, {"LC_ALL", "C"}}, "unknown command \"frob\""},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r = test::RunProgram(PELORIN_PROGRAM_PATH, {"frob"}, c.env);
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_NE(r.err.find(std::string("pelorin: ") + c.says + "\n"), std::string::npos)
        << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace pelorin
