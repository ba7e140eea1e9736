/*
 * Tests RegexObject, which searches a GB18030 program text with a pattern and keeps the matches of
 * the last search for reading by 1-based index. Each test calls Search first, then reads counts,
 * match texts, byte positions, groups or replacements; a failed Search must leave nothing from an
 * earlier one. Positions are checked by cutting the subject at the returned offset and comparing
 * with the match text. The last test runs every pattern, subject and flag set both through
 * RegexObject and through a platform::ScriptHost exec loop, and requires the same matches and
 * groups.
 */
#include "script/regex_object.h"

#include "platform/script_host.h"
#include "util/codepage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// GB18030 bytes of the characters the cases need.
#define ZH "\xD6\xD0"                     // 中, two bytes
#define WEN "\xCE\xC4"                    // 文, two bytes
// Its byte length differs from its UTF-16 length, so byte offsets and the engine's indices differ
// once it comes before a match.
#define YEN "\x81\x30\x84\x36"            // ¥ U+00A5, four bytes, one UTF-16 unit
#define SMILE "\x94\x39\xFC\x36"          // U+1F600, four bytes, two UTF-16 units
#define QUOTE_MARKER "#\xD2\xFD\xBA\xC5"  // #引号

// The range A-z also takes the characters between Z and a, and [^\s]* runs to the next white
// space, so a closing parenthesis after a link is kept, as two cases below show.
const char* const kLinkPattern = "[a-zA-z]+://[^\\s]*";

// GetMatchText counts from 1, so the loop runs from 1 up to and including GetMatchCount.
std::vector<std::string> AllMatches(const RegexObject& re) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= re.GetMatchCount(); ++i) out.push_back(re.GetMatchText(i));
  return out;
}

// caseSensitive, multiline and global are passed to Search in this order; matches lists every
// expected match text in order.
struct SearchCase {
  const char* name;
  const char* pattern;
  std::string subject;
  bool caseSensitive;
  bool multiline;
  bool global;
  std::vector<std::string> matches;
};

// Worked example for the empty-match case: a* on "baa" matches "" at 0 before b, then "aa" at 1,
// then "" at the end, giving three matches.
TEST(RegexObjectTest, OptionsDecideWhatMatches) {
  const SearchCase cases[] = {
      {"defaults ignore case, find all", "b", "aBcb", false, true, true, {"B", "b"}},
      {"case sensitive", "b", "aBcb", true, true, true, {"b"}},
      {"first match only", "b", "aBcb", false, true, false, {"B"}},
      {"line anchors by default", "^b", "a\nb", false, true, true, {"b"}},
      {"anchors at text ends only", "^b", "a\nb", false, false, true, {}},
      {"$ before a line break", "a$", "a\nb", false, true, true, {"a"}},
      {"link pattern keeps the parenthesis",
       kLinkPattern,
       "a (x://y.png) b",
       false,
       true,
       true,
       {"x://y.png)"}},
      {"range A-z takes [ and _", kLinkPattern, "see a_[b://c", false, true, true, {"a_[b://c"}},
      {"nothing found", kLinkPattern, "no links here", false, true, true, {}},
      {"empty subject", "x*", "", false, true, true, {""}},
      // Empty matches must not stall the search.
      {"empty matches advance", "a*", "baa", false, true, true, {"", "aa", ""}},
      {"Chinese in pattern and text", ZH "+", "a" ZH ZH "b" ZH, false, true, true, {ZH ZH, ZH}},
      {"dot stops at line breaks", "a.b", "a\nb axb", false, true, true, {"axb"}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegexObject re;
    ASSERT_TRUE(re.Search(c.pattern, c.subject, c.caseSensitive, c.multiline, c.global));
    EXPECT_EQ(re.GetMatchCount(), static_cast<std::int64_t>(c.matches.size()));
    EXPECT_EQ(AllMatches(re), c.matches);
    // An index one past the count reads as the empty text.
    EXPECT_EQ(re.GetMatchText(re.GetMatchCount() + 1), "");
  }
}

struct PositionCase {
  const char* name;
  const char* pattern;
  std::string subject;
  std::vector<std::int64_t> positions;
};

TEST(RegexObjectTest, PositionsAreByteOffsetsIntoTheSubject) {
  const PositionCase cases[] = {
      {"ASCII", kLinkPattern, "see x://1 and y://2", {4, 14}},
      {"two-byte characters before", kLinkPattern, ZH WEN " x://1", {5}},
      {"four-byte character of the basic plane", kLinkPattern, YEN " x://1 " ZH " y://2", {5, 14}},
      {"character beyond the basic plane", kLinkPattern, SMILE " x://1 " SMILE " y://2", {5, 16}},
      {"match at the very start", "^" ZH, ZH "abc", {0}},
      // Searching for the match text from the engine's index would find the
      // first "ab" twice; each match keeps its own place.
      {"same text repeated after wide characters", "ab", ZH ZH ZH ZH "ab ab", {8, 11}},
      // The same through the script engine (lookahead is the engine's).
      {"engine: two-byte characters before", "(?=x)x://\\d", ZH WEN " x://1 " ZH " x://2", {5, 14}},
      {"engine: beyond the basic plane", "(?=x)x", SMILE " x " SMILE " x", {5, 12}},
      {"engine: same text repeated", "(?=a)ab", ZH ZH ZH ZH "ab ab", {8, 11}},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegexObject re;
    ASSERT_TRUE(re.Search(c.pattern, c.subject));
    ASSERT_EQ(re.GetMatchCount(), static_cast<std::int64_t>(c.positions.size()));
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      // -99 shows whether the out-parameter was written at all.
      std::int64_t position = -99;
      const std::string text = re.GetMatchText(static_cast<std::int64_t>(i + 1), &position);
      EXPECT_EQ(position, c.positions[i]) << "match " << i + 1;
      // Comparing the bytes at the offset catches a position that counts right but points at the
      // wrong place.
      EXPECT_EQ(c.subject.substr(static_cast<std::size_t>(position), text.size()), text)
          << "match " << i + 1;
    }
  }
}

TEST(RegexObjectTest, SubMatchesAndTheirPositions) {
  RegexObject re;
  // Byte layout: ZH and a space take 3 bytes, so "ab" is at 3, ZH at 8, "1" at 10, "cd" at 12 and
  // "2" at 17; group 2 of the second match takes no part.
  ASSERT_TRUE(re.Search("([a-z]+)://(" ZH "+)?(\\d)", ZH " ab://" ZH "1 cd://2"));
  ASSERT_EQ(re.GetMatchCount(), 2);
  EXPECT_EQ(re.GetSubMatchCount(), 3);

  struct Case {
    std::int64_t match, group;
    std::string text;
    // Out-of-range match or group numbers (0, past the count, negative) give the empty text and
    // leave the position as it was.
    std::int64_t position;  // -99: position left alone
  };
  const Case cases[] = {
      {1, 1, "ab", 3}, {1, 2, ZH, 8},   {1, 3, "1", 10}, {2, 1, "cd", 12}, {2, 3, "2", 17},
      {2, 2, "", 12},  // took no part: empty, at the start of its match
      {0, 1, "", -99}, {3, 1, "", -99}, {1, 0, "", -99}, {1, 4, "", -99},  {-1, -1, "", -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "match " << c.match << " group " << c.group);
    std::int64_t position = -99;
    EXPECT_EQ(re.GetSubMatchText(c.match, c.group, &position), c.text);
    EXPECT_EQ(position, c.position);
  }

  // Groups are counted from the first match: none found, none counted.
  ASSERT_TRUE(re.Search("(x)(y)", "abc"));
  EXPECT_EQ(re.GetSubMatchCount(), 0);
}

TEST(RegexObjectTest, ReplaceMatches) {
  struct Case {
    const char* name;
    const char* pattern;
    bool global;
    const char* replacement;
    std::string expected;
  };
  const std::string subject = "x://1 " ZH " X://2";
  const Case cases[] = {
      {"all removed", "x://\\d", true, "", " " ZH " "},
      {"first removed", "x://\\d", false, "", " " ZH " X://2"},
      {"substitutions", "x://(\\d)", true, "[$1|$&|$$]", "[1|x://1|$] " ZH " [2|X://2|$]"},
      {"Chinese replacement", "x://\\d", true, WEN, WEN " " ZH " " WEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegexObject re;
    ASSERT_TRUE(re.Search(c.pattern, subject, false, true, c.global));
    EXPECT_EQ(re.ReplaceMatches(c.replacement), c.expected);
  }
}

TEST(RegexObjectTest, QuoteMarkerIsExpandedOnlyWhenAsked) {
  RegexObject re;
  // The sixth argument asks for the marker to be expanded into a double quote before the search,
  // and GetPattern returns the expanded pattern.
  ASSERT_TRUE(re.Search(QUOTE_MARKER "x" QUOTE_MARKER, "a \"x\" b", false, true, true, true));
  EXPECT_EQ(re.GetPattern(), "\"x\"");
  EXPECT_EQ(AllMatches(re), std::vector<std::string>{"\"x\""});

  // Without that argument the marker stays in the pattern as it is, so only the marker text in the
  // subject matches.
  ASSERT_TRUE(re.Search(QUOTE_MARKER "x", "a \"x\" b " QUOTE_MARKER "x"));
  EXPECT_EQ(re.GetPattern(), QUOTE_MARKER "x");
  EXPECT_EQ(AllMatches(re), std::vector<std::string>{QUOTE_MARKER "x"});
}

TEST(RegexObjectTest, NothingToReadBeforeASearch) {
  RegexObject re;
  std::int64_t position = -99;
  // A fresh object returns empty results and leaves the position untouched.
  EXPECT_EQ(re.GetPattern(), "");
  EXPECT_EQ(re.ReplaceMatches("x"), "");
  EXPECT_EQ(re.GetMatchCount(), 0);
  EXPECT_EQ(re.GetMatchText(1, &position), "");
  EXPECT_EQ(re.GetSubMatchText(1, 1, &position), "");
  EXPECT_EQ(re.GetSubMatchCount(), 0);
  EXPECT_EQ(position, -99);
}

// A pattern the engine refuses, or an engine that cannot be created, gives
// the failure results; neither may leave the matches of an earlier search.
TEST(RegexObjectTest, FailedSearchesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::size_t memoryLimit;
    const char* pattern;
    // What GetPattern reports after the failure: the refused pattern, or the empty text when the
    // engine could not be created.
    const char* pattern_seen;
  };
  const Case cases[] = {
      {"unbalanced parenthesis", 0, "(x", "(x"},
      {"bad quantifier", 0, "x{2,1}", "x{2,1}"},
      {"nothing to repeat", 0, "*x", "*x"},
      {"engine cannot be created", 1024, "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegexObject re(c.memoryLimit);
    // Only the cases whose engine can be created run an earlier search, so there are matches the
    // failed search must clear.
    if (c.memoryLimit == 0) {
      ASSERT_TRUE(re.Search("x", "x x"));
      ASSERT_EQ(re.GetMatchCount(), 2);
    }
    std::int64_t position = -99;
    EXPECT_FALSE(re.Search(c.pattern, "x (x) x"));
    EXPECT_EQ(re.GetPattern(), c.pattern_seen);
    EXPECT_EQ(re.GetMatchCount(), 0);
    EXPECT_EQ(re.GetMatchText(1, &position), "");
    EXPECT_EQ(re.GetSubMatchCount(), 0);
    EXPECT_EQ(re.GetSubMatchText(1, 1, &position), "");
    EXPECT_EQ(re.ReplaceMatches(""), "");
    EXPECT_EQ(position, -99);
  }
}

// A subject that does not fit the engine's memory is a failed search, not
// an aborted process; the same object searches again afterwards.
TEST(RegexObjectTest, SubjectBeyondTheEngineMemoryFailsCleanly) {
  // One mebibyte of 'a' (1,048,576 bytes) searched with a limit of 2u << 20 = 2,097,152; the
  // patterns are a dot, a counted repeat and a backreference.
  const std::string subject(1u << 20, 'a');
  for (const char* pattern : {".", "a{2}", "(a)\\1"}) {
    SCOPED_TRACE(pattern);
    RegexObject re(2u << 20);
    EXPECT_FALSE(re.Search(pattern, subject));
    EXPECT_EQ(re.GetMatchCount(), 0);
    EXPECT_TRUE(re.Search(pattern, "aa"));
    // At least one, because "." finds two matches in "aa" while the other two patterns find one.
    EXPECT_GE(re.GetMatchCount(), 1);
  }
}

TEST(RegexObjectTest, NewSearchReplacesTheLastOneButNotACopys) {
  RegexObject first;
  ASSERT_TRUE(first.Search(kLinkPattern, "a://1 b://2 c://3"));
  // The copy is taken after the first search and must keep its three matches when the original
  // searches again.
  RegexObject copy = first;
  ASSERT_TRUE(first.Search(kLinkPattern, "z://9"));
  EXPECT_EQ(AllMatches(first), std::vector<std::string>{"z://9"});
  EXPECT_EQ(first.ReplaceMatches("-"), "-");
  EXPECT_EQ(AllMatches(copy), (std::vector<std::string>{"a://1", "b://2", "c://3"}));
  EXPECT_EQ(copy.ReplaceMatches("-"), "- - -");
}

// Bytes that are not GB18030 reach the engine as U+FFFD; positions then come
// from searching for the match text and must still point at it.
TEST(RegexObjectTest, MalformedBytesBeforeAMatchKeepPositionsRight) {
  const std::string subject = "\x80\xFF " ZH " x://1 y://2";
  RegexObject re;
  ASSERT_TRUE(re.Search(kLinkPattern, subject));
  ASSERT_EQ(re.GetMatchCount(), 2);
  std::int64_t position = -99;
  EXPECT_EQ(re.GetMatchText(1, &position), "x://1");
  EXPECT_EQ(subject.substr(static_cast<std::size_t>(position), 5), "x://1");
  EXPECT_EQ(re.GetMatchText(2, &position), "y://2");
  EXPECT_EQ(subject.substr(static_cast<std::size_t>(position), 5), "y://2");
}

// Most patterns are matched without the script engine; whatever path a
// pattern takes, the matches must be the engine's own. Each case runs the
// pattern through RegexObject and straight through the engine.
TEST(RegexObjectTest, MatchesAgreeWithTheScriptEngine) {
  // Some patterns are likely to be refused; then Search must fail exactly when the engine's RegExp
  // constructor throws.
  const char* const patterns[] = {
      kLinkPattern,
      "a|ab|abc",
      "(a|ab)(c|bcd)(d*)",
      "(a)|b",
      "(?:(a)|b)+",
      "x*?y",
      "a{2,3}",
      "a{2,3}?",
      "a{2,}",
      "(\\d+)-(\\d+)?",
      "^\\w+$",
      "\\bfoo\\b",
      "\\Bo",
      "[^]",
      "[]",
      ".+",
      "\\s+",
      "[\\s\\S]{2}",
      "\\u4e2d\\x41?",
      "[\\b\\t]",
      "(a*)*b",
      "(a|)+",
      "a\\/b\\.",
      "[.-]",
      ZH "+" WEN "?",
      "ABC",
      "[^a-z ]+",
      "[A-z]+",
      "^$",
      "(?=a)a",
      "(a)\\1",
      "\\cA",
      "a{,2}",
      "x{3,1}",
      "[z-a]",
      "(",
      "?",
      "\\",
      "\\k",
      "(((a)b)c)+",
      "(?:ab|a)(?:bc|c)",
      "[\\d-]+",
      "\\0",
      "$|^",
      "(x)?y(\\w)",
      // Leading repeats: a failed start may skip the rest of its run.
      "[a-z]*\\d",
      "a*b",
      "\\w+-\\d",
      "[^ ]+ y",
      "b+?c",
      "x{2,}y",
      "a+b|c",
  };
  const std::string subjects[] = {
      "abc abcd ab ABC aBc x://1 " ZH WEN " y://2",
      "a\nb\r\nc\n\nfoo bar-foobar 12-34 5- 678 aaaa",
      "",
      "tab\there \x01 " YEN " xy xxy abcabc",
      "\xA8\xA6 \xA8\xA2 x://" ZH "/" WEN ".png)",  // é, ā
  };
  struct Flags {
    bool caseSensitive, multiline, global;
  };
  // The defaults of the first test, then case-sensitive, then case-sensitive with anchors at the
  // text ends and the first match only.
  const Flags flagSets[] = {{false, true, true}, {true, true, true}, {true, false, false}};

  // One engine serves every run; its globals p and s are overwritten each time.
  platform::ScriptHost engine;
  ASSERT_TRUE(engine.IsReady());
  for (const char* pattern : patterns) {
    for (const std::string& subject : subjects) {
      for (const Flags& f : flagSets) {
        SCOPED_TRACE(testing::Message() << "pattern " << pattern << " subject " << subject
                                        << " flags " << f.caseSensitive << f.multiline << f.global);
        RegexObject re;
        const bool ran = re.Search(pattern, subject, f.caseSensitive, f.multiline, f.global);

        // Pattern and subject reach the script as globals in UTF-8, so quotes and backslashes in
        // them need no escaping in the script text.
        ASSERT_TRUE(engine.SetGlobalText("p", TextToUtf8(pattern)).ok);
        ASSERT_TRUE(engine.SetGlobalText("s", TextToUtf8(subject)).ok);
        const std::string flags = std::string(f.caseSensitive ? "" : "i") +
                                  (f.multiline ? "m" : "") + (f.global ? "g" : "");
        // Pushes each match and its groups, with a group that took no part as '', then '|'; a
        // non-global search stops after one match, and lastIndex is moved on after an empty match
        // or the loop would never end.
        platform::ScriptListResult expected = engine.EvalList(
            "var out = [], re = new RegExp(p, '" + flags +
            "'), m;"
            "while ((m = re.exec(s)) !== null) {"
            "  for (var k = 0; k < m.length; k++) out.push(m[k] === undefined ? '' : m[k]);"
            "  out.push('|');"
            "  if (!re.global) break;"
            "  if (m[0].length === 0) re.lastIndex++;"
            "}"
            "out");
        // Both sides must agree whether the pattern is refused; the engine's error is shown when
        // they do not.
        ASSERT_EQ(ran, expected.ok) << expected.error;
        if (!ran) continue;
        std::vector<std::string> got;
        // Builds the same layout as the script: match text, groups 1 to GetSubMatchCount, then '|'
        // for each match.
        for (std::int64_t i = 1; i <= re.GetMatchCount(); ++i) {
          got.push_back(re.GetMatchText(i));
          for (std::int64_t g = 1; g <= re.GetSubMatchCount(); ++g) {
            got.push_back(re.GetSubMatchText(i, g));
          }
          got.push_back("|");
        }
        std::vector<std::string> want;
        // Engine results come back in UTF-8 and are turned into program texts before comparing.
        for (const platform::ScriptValue& v : expected.items) want.push_back(Utf8ToText(v.text));
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace pelorin
