// One JSON line per link: whatever the addresses and reasons hold, the line
// parses back to the same texts.
#include "cli/outcome_json.h"

#include <gtest/gtest.h>

#include "script/json_object.h"
#include "session/wording.h"
#include "util/codepage.h"

namespace pelorin {
namespace {

LinkOutcome Outcome(LinkOutcome::State state, const std::string& oldAddress,
                    const std::string& newAddress = "", const std::string& uploadFault = "") {
  LinkOutcome outcome;
  outcome.state = state;
  outcome.oldAddress = oldAddress;
  outcome.newAddress = newAddress;
  if (!uploadFault.empty()) {
    outcome.why = LinkOutcome::Why::kUploadFailed;
    outcome.status = 500;
    outcome.detail = uploadFault;
  }
  return outcome;
}

TEST(OutcomeJsonTest, EveryStateParsesBackWhole) {
  using State = LinkOutcome::State;
  const std::string awkward = Utf8ToText("图 \"q\" \\d\ttab\x01\x7F end");
  const struct {
    LinkOutcome outcome;
    const char* state;
    const char* extra;  // the member beside link and state, if any
  } cases[] = {
      {Outcome(State::kRelinked, "http://a.test/1.png", "http://cdn.test/n.png"), "relinked",
       "address"},
      {Outcome(State::kKept, "http://a.test/" + awkward, "", "{\"error\":\"x\\y\"}\n" + awkward),
       "kept", "reason"},
      {Outcome(State::kAlreadyHosted, "http://cdn.test/n.png"), "already-hosted", nullptr},
      {Outcome(State::kNotRun, "http://a.test/2.png"), "not-run", nullptr},
  };
  for (const auto& c : cases) {
    const std::string line = OutcomeJson(c.outcome);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    JsonObject json;
    ASSERT_TRUE(json.Parse(Utf8ToText(line))) << line;
    EXPECT_EQ(json.GetText("link"), c.outcome.oldAddress) << line;
    EXPECT_EQ(json.GetText("state"), c.state) << line;
    EXPECT_EQ(json.GetCount(), c.extra ? 3 : 2) << line;
    if (c.extra) {
      const std::string expected = std::string(c.extra) == "address"
                                       ? c.outcome.newAddress
                                       : KeptReasonText(c.outcome, Wording::kEnglish);
      EXPECT_EQ(json.GetText(c.extra), expected) << line;
    }
  }
}

// A file name that is not UTF-8 keeps every byte, escaped: two names that
// differ only in such bytes never read the same in a report.
TEST(OutcomeJsonTest, FileNamesThatAreNotUtf8KeepTheirBytes) {
  const struct {
    std::string bytes;
    const char* json;
  } cases[] = {
      {"a.md", "\"a.md\""},
      {"\xE5\x9B\xBE.md", "\"\xE5\x9B\xBE.md\""},  // 图, valid UTF-8, as it is
      {"\xD6\xD0.md", "\"\\udcd6\\udcd0.md\""},    // 中 in GB18030
      {"x\xFF\"\\\x01.md", "\"x\\udcff\\\"\\\\\\u0001.md\""},
      {"\xE5\x9B.md", "\"\\udce5\\udc9b.md\""},       // a sequence cut short
      {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},  // an encoded surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // U+FFFD itself stays
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuotedBytes(c.bytes), c.json) << c.json;
}

}  // namespace
}  // namespace pelorin
