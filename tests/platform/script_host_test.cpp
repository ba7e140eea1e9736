/*
 * Exercises ScriptHost through its public calls. Eval must report every kind of value as a type,
 * text, number and flag, and declarations must persist across calls. Script errors, memory
 * exhaustion, heap creation failure and fatal errors must come back as failure results. Text must
 * cross between UTF-8 outside and UTF-16 inside, and ParseJson and EvalList must accept only
 * well-formed input. The limit tests build hosts with a byte cap.
 */
#include "platform/script_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace pelorin::platform {
namespace {

TEST(ScriptHostTest, EvalReadsEachKindOfValue) {
  struct Case {
    const char* code;
    ScriptType type;
    const char* text;
    double number;  // NaN: expect NaN
    bool flag;
  };
  // NaN never compares equal, so rows that hold NaN are checked with isnan. For example, undefined
  // and objects read as NaN, while '12' reads as 12.
  const double nan = std::nan("");
  const Case cases[] = {
      {"1+1", ScriptType::kNumber, "2", 2, true},
      {"0.1", ScriptType::kNumber, "0.1", 0.1, true},
      {"0", ScriptType::kNumber, "0", 0, false},
      {"'12'", ScriptType::kText, "12", 12, true},
      {"''", ScriptType::kText, "", 0, false},
      {"true", ScriptType::kFlag, "true", 1, true},
      {"null", ScriptType::kNull, "", 0, false},
      {"undefined", ScriptType::kUndefined, "", nan, false},
      {"var declared = 1", ScriptType::kUndefined, "", nan, false},
      {"[1,'b']", ScriptType::kArray, "1,b", nan, true},
      {"({a:1})", ScriptType::kObject, "[object Object]", nan, true},
      {"(function(){})", ScriptType::kFunction, "function () { [ecmascript code] }", nan, true},
      // A throwing toString/valueOf must not fail the whole read.
      {"({toString:function(){throw 1}, valueOf:function(){throw 2}})", ScriptType::kObject, "",
       nan, true},
  };
  ScriptHost host;
  ASSERT_TRUE(host.IsReady());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptResult r = host.Eval(c.code);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.type, c.type);
    // The text of a function is left to the engine, so only its type, number and flag are
    // compared.
    if (c.type != ScriptType::kFunction) {
      EXPECT_EQ(r.value.text, c.text);
    }
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(r.value.number)) << r.value.number;
    } else {
      EXPECT_EQ(r.value.number, c.number);
    }
    EXPECT_EQ(r.value.flag, c.flag);
  }
}

TEST(ScriptHostTest, DeclarationsStayInTheGlobalScope) {
  ScriptHost host;
  // g and twice come from AddCode, h from a var in Eval, and k from an undeclared assignment.
  // twice(g) + h + k gives 10 + 3 + 4 = 17 only if all three land in the same global scope.
  ASSERT_TRUE(host.AddCode("var g = 5; function twice(a) { return a * 2 }").ok);
  ASSERT_TRUE(host.Eval("var h = 3").ok);
  ASSERT_TRUE(host.Eval("k = 4").ok);
  ScriptResult r = host.Eval("twice(g) + h + k");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.number, 17);
}

TEST(ScriptHostTest, ScriptErrorsAreFailureResultsAndTheHostCarriesOn) {
  struct Case {
    const char* code;
    const char* errorHas;
  };
  const Case cases[] = {
      {"var = ;", "SyntaxError"},
      {"nosuchname + 1", "ReferenceError"},
      {"throw new TypeError('boom')", "boom"},
      {"null.x", "TypeError"},
      {"(function f() { return 1 + f() })()", "RangeError"},  // runaway recursion
  };
  ScriptHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptResult r = host.Eval(c.code);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << r.error;
    // The same code must fail through AddCode with the same error text. After every case the host
    // must stay ready and still evaluate 40 + 2 to 42.
    ScriptStatus s = host.AddCode(c.code);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.error.find(c.errorHas), std::string::npos) << s.error;
    EXPECT_TRUE(host.IsReady());
    EXPECT_EQ(host.Eval("40 + 2").value.number, 42);
  }
}

TEST(ScriptHostTest, GlobalTextArrivesUnparsedAndUnchanged) {
  // The strings include apostrophes, backslashes, escape sequences and line breaks that would
  // change meaning if read as script source. Each must come back byte for byte.
  const std::string cases[] = {
      "",
      "plain",
      "quote \" apostrophe ' backslash \\ \\u0041",
      "line\nbreak\r\n'); throw 1; ('",
      "\xE4\xB8\xAD\xE6\x96\x87",  // two Chinese characters
      "\xF0\x9F\x98\x80 smile",    // beyond U+FFFF
  };
  ScriptHost host;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(host.SetGlobalText("given", text).ok);
    ScriptResult r = host.Eval("given");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.type, ScriptType::kText);
    EXPECT_EQ(r.value.text, text);
  }
}

// The engine must see a character beyond U+FFFF as two UTF-16 units, or
// string lengths and match indexes drift from the language's.
TEST(ScriptHostTest, CharactersBeyondTheBasicPlaneAreSurrogatePairsInside) {
  ScriptHost host;
  ASSERT_TRUE(host.SetGlobalText("s", "a\xF0\x9F\x98\x80z").ok);
  // One four-byte UTF-8 character becomes two units, so the length is 1 + 2 + 1 = 4. The high
  // surrogate sits at index 1 and z at index 3.
  EXPECT_EQ(host.Eval("s.length").value.number, 4);
  EXPECT_EQ(host.Eval("s.charCodeAt(1)").value.number, 0xD83D);
  EXPECT_EQ(host.Eval("s.indexOf('z')").value.number, 3);
  EXPECT_EQ(host.Eval("'\\uD83D\\uDE00'").value.text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(host.Eval("'\xF0\x9F\x98\x80'.length").value.number, 2);  // in source text too
  // A lone surrogate cannot leave as UTF-8: it becomes U+FFFD.
  EXPECT_EQ(host.Eval("'x\\uD800y'").value.text, "x\xEF\xBF\xBDy");
  EXPECT_EQ(host.Eval("'\\uDE00'").value.text, "\xEF\xBF\xBD");
}

TEST(ScriptHostTest, ParseJsonIsStrict) {
  ScriptHost host;
  ASSERT_TRUE(host.ParseJson("doc", R"({"a":[1,"x\u00e9",true,null],"b":{"c":2.5}})").ok);
  EXPECT_EQ(host.Eval("JSON.stringify(doc)").value.text,
            "{\"a\":[1,\"x\xC3\xA9\",true,null],\"b\":{\"c\":2.5}}");

  // The rejected inputs are single quotes, bare keys, a trailing comma, a comment, a script call,
  // unterminated input and the empty string, none of which strict JSON allows.
  const char* invalid[] = {
      "", "{'a':1}", "{a:1}", "[1,]", "[1] // note", "alert(1)", "{\"a\":1", "\"unterminated",
  };
  for (const char* json : invalid) {
    SCOPED_TRACE(json);
    ScriptStatus s = host.ParseJson("doc", json);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.error.empty());
    // The variable keeps its old value.
    EXPECT_EQ(host.Eval("doc.b.c").value.number, 2.5);
  }
}

TEST(ScriptHostTest, EvalListReadsArrayElementsInOrder) {
  ScriptHost host;
  // Items come back in array order and are read the way Eval reads a value, so the nested array
  // reads as the text 1,2.
  ScriptListResult r = host.EvalList("[3, 'two', null, [1,2], undefined]");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.items.size(), 5u);
  EXPECT_EQ(r.items[0].number, 3);
  EXPECT_EQ(r.items[1].text, "two");
  EXPECT_EQ(r.items[2].type, ScriptType::kNull);
  EXPECT_EQ(r.items[3].text, "1,2");
  EXPECT_EQ(r.items[4].type, ScriptType::kUndefined);

  // An object with a length property is array-like but not an array, so EvalList must fail and
  // return no items.
  ScriptListResult notArray = host.EvalList("({length: 2})");
  EXPECT_FALSE(notArray.ok);
  EXPECT_TRUE(notArray.items.empty());
}

TEST(ScriptHostTest, MemoryCapStopsAScriptWithoutHarmingTheHost) {
  // 4u << 20 is 4,194,304 bytes.
  const std::size_t cap = 4u << 20;
  ScriptHost host(cap);
  ASSERT_TRUE(host.IsReady());
  // One script keeps pushing objects and the other keeps doubling a string; neither ends by
  // itself. Only the cap can stop them, with an error text that contains Error and usage at or
  // under the cap.
  const char* hogs[] = {
      "var a = []; for (;;) a.push({n: a.length});",
      "var s = 'x'; for (;;) s = s + s;",
  };
  for (const char* hog : hogs) {
    SCOPED_TRACE(hog);
    ScriptResult r = host.Eval(hog);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Error"), std::string::npos) << r.error;
    EXPECT_LE(host.MemoryInUse(), cap);
    ASSERT_TRUE(host.IsReady());
    // Both globals are cleared, so what one hog left behind does not count against the next.
    ASSERT_TRUE(host.Eval("a = null; s = null").ok);
    EXPECT_EQ(host.Eval("'still' + ' here'").value.text, "still here");
  }
  // A large text passed in from outside is refused the same way.
  ScriptStatus big = host.SetGlobalText("big", std::string(cap, 'x'));
  EXPECT_FALSE(big.ok);
  EXPECT_TRUE(host.IsReady());
}

TEST(ScriptHostTest, HeapThatCannotBeCreatedFailsEveryCall) {
  ScriptHost host(1024);  // far too small for the engine's start-up
  EXPECT_FALSE(host.IsReady());
  EXPECT_FALSE(host.AddCode("1").ok);
  ScriptResult r = host.Eval("1");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(host.EvalList("[]").ok);
  EXPECT_FALSE(host.SetGlobalText("x", "y").ok);
  EXPECT_FALSE(host.ParseJson("x", "1").ok);
  // A host whose heap was never created reports zero bytes in use.
  EXPECT_EQ(host.MemoryInUse(), 0u);
}

// The engine's default reaction to a fatal error is abort(); the host must
// survive it, refuse further calls and give the heap's memory back (the
// leak checker of the sanitizer build watches the last part).
TEST(ScriptHostTest, FatalErrorLeavesTheProcessRunning) {
  ScriptHost host;
  ASSERT_TRUE(host.AddCode("var keep = []; for (var i = 0; i < 1000; i++) keep.push('v' + i);").ok);
  // After the simulated fatal error, this host must refuse calls with a message, and a new host
  // must still work.
  host.SimulateFatalErrorForTest();
  EXPECT_FALSE(host.IsReady());
  ScriptResult r = host.Eval("1");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  // Another host is unaffected.
  ScriptHost other;
  EXPECT_EQ(other.Eval("6 * 7").value.number, 42);
}

TEST(ScriptHostTest, MovedHostKeepsItsState) {
  ScriptHost a;
  ASSERT_TRUE(a.Eval("var kept = 'yes'").ok);
  // The move carries the heap and its globals to b. The moved-from host reports not ready and
  // fails every call.
  ScriptHost b(std::move(a));
  EXPECT_EQ(b.Eval("kept").value.text, "yes");
  EXPECT_FALSE(a.IsReady());  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_FALSE(a.Eval("1").ok);
}

}  // namespace
}  // namespace pelorin::platform
