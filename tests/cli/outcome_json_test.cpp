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
      {Outcome(State::kKept, "http://a.test/" + awkward, "",
               "{\"error\":\"x\\y\"}\n" + awkward),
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
      const std::string expected =
          std::string(c.extra) == "address" ? c.outcome.newAddress
                                             : KeptReasonText(c.outcome, Wording::kEnglish);
      EXPECT_EQ(json.GetText(c.extra), expected) << line;
    }
  }
}

}  // namespace
}  // namespace pelorin
