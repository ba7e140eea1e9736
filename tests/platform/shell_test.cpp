/*
 * Tests the rules of WildcardMatch: * spans any run, ? takes one whole UTF-8 character, only ASCII
 * letters match either case, brackets are literal and an empty pattern matches anything. Also
 * checks that ProgramFolder names the folder of the running executable, as /proc/self/exe reports
 * it.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace pelorin::platform {
namespace {

TEST(WildcardMatch, StarQuestionMarkAndLetterCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.png", "1.png", true},
      {"*.png", "1.PNG", true},
      {"*.PNG", "a.png", true},
      {"*.png", ".png", true},
      {"*.png", "a.png.txt", false},
      {"*.png", "a.pngx", false},
      {"*.png", "apng", false},
      {"*.png", "a.png.png", true},
      {"*.*", "noextension", true},
      {"*.*", ".hidden", true},
      {"", "anything", true},
      {"*", "", true},
      {"?.png", "a.png", true},
      {"?.png", "ab.png", false},
      {"?.png", ".png", false},
      {"?.png", "\xE5\x9B\xBE.png", true},  // one character of three bytes
      {"??.png", "\xE5\x9B\xBE.png", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"\xC3\xA9*", "\xC3\x89t\xC3\xA9", false},  // only ASCII letters fold
      {"[ab].png", "[ab].png", true},             // no character classes
      {"[ab].png", "a.png", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.matches)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

TEST(ProgramFolder, HoldsThisTestProgram) {
  const std::string folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  // The folder must have no trailing slash, so that it compares equal to the string of
  // parent_path.
  EXPECT_NE(folder.back(), '/');
  // readlink adds no terminating zero, so the buffer starts zeroed and at most size - 1 bytes are
  // read, which leaves the last byte zero.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(std::filesystem::path(self).parent_path().string(), folder);
  EXPECT_TRUE(IsDirectory(folder));
}

}  // namespace
}  // namespace pelorin::platform
