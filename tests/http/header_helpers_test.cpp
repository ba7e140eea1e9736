#include "http/header_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin {
namespace {

struct TextCase {
  const char* label;
  std::string input;
  std::string expected;
};

TEST(NormalizeHeaderBlock, CapitalisesNamesAndDropsLinesWithoutColon) {
  const TextCase cases[] = {
      {"mixed block", "host:a\r\ncontent-type: x\r\nnocolon\r\nx-custom-name: 1",
       "Host:a\r\nContent-Type: x\r\nX-Custom-Name: 1"},
      {"upper case stays", "CONTENT-TYPE: x", "CONTENT-TYPE: x"},
      {"rest of name not lowered", "x-cUSTOM: 1", "X-CUSTOM: 1"},
      {"empty block", "", ""},
      {"no colon anywhere", "abc\r\ndef", ""},
      {"leading empty line", "\r\nAccept: */*", "Accept: */*"},
      {"empty lines between", "a: 1\r\n\r\nb: 2\r\n", "A: 1\r\nB: 2"},
      {"value keeps its colons and case", "host: a:80 lower", "Host: a:80 lower"},
      {"trailing dash comes back with the rest", "x-: 1", "X-: 1"},
      {"leading dash", "-a: 1", "-A: 1"},
      {"two dashes", "a--b: 1", "A--B: 1"},
      {"colon first", ": v", ": v"},
      {"non-ASCII name untouched", "\xD6\xD0-a: 1", "\xD6\xD0-A: 1"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(NormalizeHeaderBlock(c.input), c.expected) << c.label;
}

TEST(CapitalizeFirst, UpperCasesOnlyAnAsciiFirstLetter) {
  const TextCase cases[] = {
      {"lower", "abc", "Abc"},
      {"upper", "ABC", "ABC"},
      {"rest kept", "aBC", "ABC"},
      {"digit", "1a", "1a"},
      {"empty", "", ""},
      {"single", "z", "Z"},
      {"two-byte first",
       "\xB0\xA1"
       "a",
       "\xB0\xA1"
       "a"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(CapitalizeFirst(c.input), c.expected) << c.label;
}

TEST(HeaderNameAndValue, SplitAtTheFirstColonAndTrim) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"Host: a:80", "Host", "a:80"},
      {"no colon", "", ""},
      {": v", "", "v"},
      {"  Name  :  spaced value  ", "Name", "spaced value"},
      {"Name:", "Name", ""},
      {"Tab:\tx", "Tab", "\tx"},                // tabs are no blanks
      {"Wide:\xA1\xA1v\xA1\xA1", "Wide", "v"},  // the ideographic space is
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderName(c.line), c.name) << c.line;
    EXPECT_EQ(HeaderValue(c.line), c.value) << c.line;
  }
}

TEST(TextBefore, CutsAtTheFirstMarker) {
  struct Case {
    const char* text;
    const char* marker;
    const char* expected;
  };
  const Case cases[] = {
      {"abc", "x", ""},
      {": b", ": ", ""},
      {"Set-Cookie: a=1", ": ", "Set-Cookie"},
      {"a: b: c", ": ", "a"},
      {"", ": ", ""},
      {"abc", "", ""},
      // The marker's bytes inside a two-byte character are not a match.
      {"\xB0:x:y", ":", "\xB0:x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextBefore(c.text, c.marker), c.expected) << c.text << " / " << c.marker;
}

TEST(MergeCookies, ReplyFirstThenUnnamedOldMembers) {
  struct Case {
    const char* label;
    const char* cookies;
    const char* reply;
    const char* expected;
  };
  const Case cases[] = {
      {"reply replaces and adds", "a=1; b=2", "b=3; c=4", "b=3; c=4; a=1"},
      {"deleted cookie goes with its old value", "a=1; b=2", "b=deleted", "a=1"},
      {"trailing semicolon", "a=1;", "", "a=1"},
      {"both empty", "", "", ""},
      {"first of several old members", "a=1; a=2", "", "a=1"},
      {"reply only", "", "x=1; y=2", "x=1; y=2"},
      {"reply duplicates removed", "", "x=1; x=1", "x=1"},
      {"blanks trimmed", "  a=1  ", " b=2;", "b=2; a=1"},
      {"old deleted member dropped", "a=deleted; b=1", "", "b=1"},
      {"short member compared whole", "=deleted; deleted; b=1", "", "deleted; b=1"},
      {"member without equals", "flag; a=1", "flag", "flag; a=1"},
  };
  for (const Case& c : cases) {
    std::string cookies = c.cookies;
    EXPECT_EQ(MergeCookies(cookies, c.reply), c.expected) << c.label;
    EXPECT_EQ(cookies, c.expected) << c.label << " (written back)";
  }
}

TEST(CookieHelpers, NamesAndMembership) {
  EXPECT_EQ(CookieName(" a = 1 "), "a");
  EXPECT_EQ(CookieName(" flag "), "flag");
  EXPECT_EQ(CookieName("=v"), "");
  EXPECT_EQ(CookieName("a=b=c"), "a");

  const std::vector<std::string> members = {"a=1", " b =2", "flag"};
  EXPECT_TRUE(HasCookieNamed(members, "b"));
  EXPECT_TRUE(HasCookieNamed(members, "flag"));
  EXPECT_FALSE(HasCookieNamed(members, "A")) << "names are case-sensitive";
  EXPECT_FALSE(HasCookieNamed({}, ""));
}

TEST(JoinDistinct, KeepsFirstOccurrences) {
  struct Case {
    const char* text;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {"a; b; a", "; ", "a; b"},
      {"", "; ", ""},
      {"a; ; b; ; c", "; ", "a; ; b; c"},  // the empty member occurs once
      {"a,A,a", ",", "a,A"},
      {"a; b; ", "; ", "a; b"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinDistinct(c.text, c.separator), c.expected) << c.text;
}

TEST(IndexOfText, OneBasedFirstExactMatch) {
  const std::vector<std::string> members = {"a", "b", "a", ""};
  EXPECT_EQ(IndexOfText({}, "a"), -1);
  EXPECT_EQ(IndexOfText(members, "a"), 1);
  EXPECT_EQ(IndexOfText(members, "b"), 2);
  EXPECT_EQ(IndexOfText(members, ""), 4);
  EXPECT_EQ(IndexOfText(members, "A"), -1);
}

}  // namespace
}  // namespace pelorin
