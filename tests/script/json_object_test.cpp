#include "script/json_object.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "util/codepage.h"

namespace pelorin {
namespace {

// Test texts are written in UTF-8 and turned into program texts (GB18030).
std::string T(const std::string& utf8) {
  return Utf8ToText(utf8);
}

// The backslash placeholder U+2400 as a program text.
const std::string kPlaceholder = T("\u2400");

// Whether a global of the object's engine was created, i.e. whether some
// input was run as script.
bool EngineHasGlobal(const JsonObject& json, const std::string& name) {
  auto host = json.GetScriptHost();
  if (!host) {
    return false;
  }
  platform::ScriptResult result = host->Eval("typeof " + name);
  return result.ok && result.value.text != "undefined";
}

// Names the instances of a parameterised test after their cases.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& param) const {
    return param.param.name;
  }
};

JsonObject Parsed(const std::string& text) {
  JsonObject json;
  EXPECT_TRUE(json.Parse(text)) << text;
  return json;
}

TEST(JsonObjectTest, NewObjectIsAnEmptyObject) {
  JsonObject json;
  EXPECT_EQ(json.ToJson(), "{}");
  EXPECT_EQ(json.GetValueType(), JsonType::kObject);
  EXPECT_EQ(json.GetCount(), 0);
}

// The put policy of an upload token: members in creation order, a ten-digit
// deadline written as digits, a nested JSON text escaped once, no white space.
TEST(JsonObjectTest, PutPolicyComesOutByteForByte) {
  JsonObject body;
  body.Clear();
  body.SetValue("name", "$(fname)");
  body.SetValue("hash", "$(etag)");
  ASSERT_EQ(body.ToJson(), R"j({"name":"$(fname)","hash":"$(etag)"})j");

  JsonObject policy;
  policy.Clear();
  policy.SetValue("scope", "my-bucket:a/b.png");
  policy.SetNumber("deadline", 1700003600);
  policy.SetValue("returnBody", body.ToJson());
  EXPECT_EQ(policy.ToJson(), R"j({"scope":"my-bucket:a/b.png","deadline":1700003600,)j"
                             R"j("returnBody":"{\"name\":\"$(fname)\",\"hash\":\"$(etag)\"}"})j");
}

struct TextCase {
  const char* name;
  std::string value;     // UTF-8
  std::string json;      // UTF-8 JSON text of the member
  std::string readBack;  // UTF-8 GetText of the member
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class SetValueTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(SetValueTextTest, SerialisesAndReadsBack) {
  const TextCase& c = GetParam();
  JsonObject json;
  json.SetValue("v", T(c.value));
  EXPECT_EQ(json.ToJson(), T("{\"v\":" + c.json + "}"));
  EXPECT_EQ(json.GetText("v"), T(c.readBack));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, SetValueTextTest,
    testing::Values(TextCase{"Plain", "$(fname)", "\"$(fname)\"", "$(fname)"},
                    TextCase{"QuoteCrLf", "a\"b\rc\nd", R"("a\"b\rc\nd")", "a\"b\rc\nd"},
                    TextCase{"TabBackspaceFormFeed", "\t\b\f", R"("\t\b\f")", "\t\b\f"},
                    TextCase{"SingleQuote", "it's", "\"it's\"", "it's"},
                    TextCase{"SingleQuoteAndLineBreakAsScript", "'+(this.pwned=1)+'\n//",
                             R"("'+(this.pwned=1)+'\n//")", "'+(this.pwned=1)+'\n//"},
                    // A backslash is stored as the placeholder and written bare: the
                    // text is taken to be escaped already.
                    TextCase{"Backslash", "a\\b", "\"a\\b\"", "a\u2400b"},
                    TextCase{"BackslashEscapeSequence", "\\u00e9", "\"\\u00e9\"", "\u2400u00e9"},
                    TextCase{"PlaceholderBecomesBackslash", "x\u2400y", "\"x\\y\"", "x\u2400y"},
                    TextCase{"ControlCharacters", "\x01\x1f", R"("\u0001\u001f")", "\x01\x1f"},
                    // GB18030 characters whose second byte is the backslash byte 0x5C.
                    TextCase{"TrailByteIsBackslash", "\u4e57\u7668", "\"\u4e57\u7668\"",
                             "\u4e57\u7668"},
                    TextCase{"Chinese", "\u83b7\u53d6", "\"\u83b7\u53d6\"", "\u83b7\u53d6"},
                    TextCase{"OutsideBasicPlane", "\U0001F600", "\"\U0001F600\"", "\U0001F600"}),
    CaseName());

// Every listed range is escaped as \u with four lowercase digits, at both
// ends; the characters just outside are written unchanged.
INSTANTIATE_TEST_SUITE_P(
    UnicodeRanges, SetValueTextTest,
    testing::Values(
        TextCase{"Del", "\u007f", R"("\u007f")", "\u007f"},
        TextCase{"C1End", "\u009f", R"("\u009f")", "\u009f"},
        TextCase{"SoftHyphen", "\u00ad", R"("\u00ad")", "\u00ad"},
        TextCase{"ArabicStart", "\u0600", R"("\u0600")", "\u0600"},
        TextCase{"ArabicEnd", "\u0604", R"("\u0604")", "\u0604"},
        TextCase{"Syriac", "\u070f", R"("\u070f")", "\u070f"},
        TextCase{"Khmer", "\u17b4\u17b5", R"("\u17b4\u17b5")", "\u17b4\u17b5"},
        TextCase{"ZeroWidth", "\u200c\u200f", R"("\u200c\u200f")", "\u200c\u200f"},
        TextCase{"LineSeparators", "\u2028\u202f", R"("\u2028\u202f")", "\u2028\u202f"},
        TextCase{"WordJoiner", "\u2060\u206f", R"("\u2060\u206f")", "\u2060\u206f"},
        TextCase{"ByteOrderMark", "\ufeff", R"("\ufeff")", "\ufeff"},
        TextCase{"Specials", "\ufff0\ufffd\uffff", R"("\ufff0\ufffd\uffff")", "\ufff0\ufffd\uffff"},
        TextCase{"JustOutside",
                 "~\u00a0\u00ac\u00ae\u05ff\u0605\u200b\u2030\u205f\u2070\ufefe\uffef",
                 "\"~\u00a0\u00ac\u00ae\u05ff\u0605\u200b\u2030\u205f\u2070\ufefe\uffef\"",
                 "~\u00a0\u00ac\u00ae\u05ff\u0605\u200b\u2030\u205f\u2070\ufefe\uffef"}),
    CaseName());

struct NumberCase {
  const char* name;
  double number;
  const char* json;  // as ToJson writes the member
  const char* text;  // as GetText reads it ("%.13g")
};

void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.name;
}

class SetNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(SetNumberTest, WritesDigitsWithoutExponent) {
  const NumberCase& c = GetParam();
  JsonObject json;
  json.SetNumber("n", c.number);
  EXPECT_EQ(json.ToJson(), std::string("{\"n\":") + c.json + "}");
  EXPECT_EQ(json.GetText("n"), c.text);
  EXPECT_EQ(json.GetValueType("n"), JsonType::kNumber);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, SetNumberTest,
    testing::Values(NumberCase{"TenDigits", 1700003600, "1700003600", "1700003600"},
                    NumberCase{"LargestTenDigits", 9999999999, "9999999999", "9999999999"},
                    NumberCase{"Offset", 4194304, "4194304", "4194304"},
                    NumberCase{"Fraction", -12.25, "-12.25", "-12.25"},
                    NumberCase{"ThirteenDigitsKept", 1234567890123.0, "1234567890123",
                               "1234567890123"},
                    NumberCase{"RoundedToThirteenDigits", 12345678901234.0, "12345678901230",
                               "1.234567890123e+13"},
                    NumberCase{"Small", 0.0001, "0.0001", "0.0001"}),
    CaseName());

// Values that only script can make (through SetRoot with an expression).
TEST(JsonObjectTest, SerialisesScriptValues) {
  const struct {
    const char* expression;
    const char* json;
  } cases[] = {
      {"new Date(Date.UTC(2026, 11, 2, 1, 2, 3, 456))", R"("2026-12-02T01:02:03Z")"},
      {"new Date(NaN)", "null"},
      {"[undefined, function () {}, NaN, 1 / 0, null, true]", "[null,null,null,null,null,true]"},
      {"({u: undefined, f: function () {}, n: null})", R"({"n":null})"},
      {"[new String('s'), new Number(2), new Boolean(false)]", R"(["s",2,false])"},
      {"({toJSON: function () { return [1]; }})", "[1]"},
      {"[[], {}, [[1], {a: {}}]]", R"([[],{},[[1],{"a":{}}]])"},
      {"1e21", "1e+21"},
      {"'top'", R"("top")"},
      {"undefined", ""},
  };
  for (const auto& c : cases) {
    JsonObject json;
    json.SetRoot(c.expression, true);
    EXPECT_EQ(json.ToJson(), c.json) << c.expression;
  }
}

// A document that cannot be serialised gives the empty text, not the text
// of the previous ToJson.
TEST(JsonObjectTest, CyclicDocumentGivesNoText) {
  JsonObject json;
  json.SetValue("a", "1");
  ASSERT_EQ(json.ToJson(), R"({"a":"1"})");
  json.SetExpression("self", "da");
  EXPECT_EQ(json.ToJson(), "");
}

TEST(JsonObjectTest, SetValueKeepsMemberPlacesAndSkipsMissingParents) {
  JsonObject json;
  json.SetValue("b", "1");
  json.SetValue("a", "2");
  json.SetValue("b", "3");    // an existing member keeps its place
  json.SetValue("x.y", "4");  // x does not exist: nothing happens
  json.SetNumber("x.y", 5);
  json.SetExpression("x.y", "6");
  EXPECT_EQ(json.ToJson(), R"({"b":"3","a":"2"})");
}

TEST(JsonObjectTest, SetValueAsExpression) {
  JsonObject json;
  json.SetValue("n", "1+1", true);
  std::string empty;
  json.SetValue("o", empty, true);  // an empty expression is an empty object
  EXPECT_EQ(empty, "{}");
  std::string plain;
  json.SetValue("t", plain);  // a text value leaves the caller's variable alone
  EXPECT_EQ(plain, "");
  EXPECT_EQ(json.ToJson(), R"({"n":2,"o":{},"t":""})");
}

TEST(JsonObjectTest, SetValueJoinsAnIndexPathDirectly) {
  JsonObject json = Parsed(R"(["a","b"])");
  json.SetValue("[1]", "c");
  EXPECT_EQ(json.ToJson(), R"(["a","c"])");
}

struct ParseCase {
  const char* name;
  std::string text;
  bool result;
  std::string json;  // ToJson afterwards
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsOnlyJson) {
  const ParseCase& c = GetParam();
  JsonObject json;
  EXPECT_EQ(json.Parse(c.text), c.result);
  EXPECT_EQ(json.ToJson(), c.json);
  EXPECT_FALSE(EngineHasGlobal(json, "pwned")) << "the text ran as script";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    testing::Values(ParseCase{"Object", R"({"ctx":"abc"})", true, R"({"ctx":"abc"})"},
                    ParseCase{"WhiteSpaceAround", " [1, 2]\n", true, "[1,2]"},
                    ParseCase{"Null", "null", false, "null"}, ParseCase{"Empty", "", false, ""},
                    ParseCase{"LoneBrace", "{", false, "null"},
                    // A JSON text whose content is script: the content stays a text.
                    ParseCase{"TextWithScriptInside", R"("for(;;){}")", true, R"("for(;;){}")"},
                    // Script, not JSON: refused without running it (running the loop
                    // would hang the test).
                    ParseCase{"EndlessLoop", "(function(){for(;;){}})()", false, "null"},
                    ParseCase{"Assignment", "this.pwned=1", false, "null"},
                    ParseCase{"FunctionCall", R"({"a":(pwned=1)})", false, "null"},
                    ParseCase{"UnquotedName", "{a:1}", false, "null"},
                    ParseCase{"SingleQuotes", "{'a':'b'}", false, "null"},
                    ParseCase{"Comment", "{} // x", false, "null"}),
    CaseName());

TEST(JsonObjectTest, ParseReadsABlockReply) {
  JsonObject json = Parsed(R"({"ctx":"bG9uZ2N0eA==","checksum":"x","crc32":123,"offset":4194304,)"
                           R"("host":"http://127.0.0.1:1234","expired_at":1700000000})");
  EXPECT_EQ(json.GetText("ctx"), "bG9uZ2N0eA==");
  EXPECT_EQ(json.GetText("offset"), "4194304");
  EXPECT_EQ(json.GetNumber("expired_at"), 1700000000.0);
  EXPECT_EQ(json.GetText("missing"), "");
}

// A document's text, and what it must serialise to: the same again when
// that is parsed and serialised once more.
struct SerialiseCase {
  const char* name;
  std::string text;
  std::string json;
};

void ExpectSerialisesStably(const std::vector<SerialiseCase>& cases) {
  for (const SerialiseCase& c : cases) {
    const std::string json = Parsed(c.text).ToJson();
    EXPECT_EQ(json, c.json) << c.name;
    EXPECT_EQ(Parsed(json).ToJson(), json) << c.name;
  }
}

// A surrogate escape without its partner used to come out as a raw U+FFFD
// the first time and as "\ufffd" the next, so the document did not
// serialise to itself. It now reads and serialises as U+FFFD every time;
// a proper pair stays the character it encodes.
TEST(JsonObjectTest, LoneSurrogateSerialisesTheSameEveryTime) {
  const std::vector<SerialiseCase> cases = {
      {"LoneHigh", R"(["a\ud83db"])", R"(["a\ufffdb"])"},
      {"LoneLow", R"(["\ude00"])", R"(["\ufffd"])"},
      {"HighAtEnd", R"({"\ud800":"x\udbff"})", R"({"\ufffd":"x\ufffd"})"},
      {"Pair", R"(["\ud83d\ude00"])", T("[\"\U0001F600\"]")},
      {"LowThenHigh", R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},
      // The fuzzer's finding: two lone halves far apart in one text.
      {"FuzzFinding",
       R"([{"a":"\u4e2d\ud83dXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\ude00"},[],{},"",0])",
       T("[{\"a\":\"\u4e2d\\ufffdXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\\ufffd\"},[],{},\"\","
         "0]")},
  };
  ExpectSerialisesStably(cases);
  EXPECT_EQ(Parsed(R"({"a":"\ud83d"})").GetText("a"), T("\uFFFD"));
}

TEST(JsonObjectTest, NumbersSerialiseToTextThatReadsBackToThem) {
  const std::vector<SerialiseCase> cases = {
      {"Plain", "[0,-1,1.5,1e+21,5e-324,0.1]", "[0,-1,1.5,1e+21,5e-324,0.1]"},
      // The engine's own text for this one, 789012345678568000, reads back
      // as the next number up.
      {"FuzzFinding", "[1e308,789012345678567890]", "[1e+308,789012345678567900]"},
      {"NearAHalfway", "[51569354459102896]", "[51569354459102896]"},
      {"Negative", "[-789012345678567890]", "[-789012345678567900]"},
  };
  ExpectSerialisesStably(cases);
}

TEST(JsonObjectTest, ParseStartsAFreshEngine) {
  JsonObject json;
  ASSERT_TRUE(json.GetScriptHost()->Eval("var marker = 1").ok);
  ASSERT_TRUE(EngineHasGlobal(json, "marker"));
  EXPECT_TRUE(json.Parse("{}"));
  EXPECT_FALSE(EngineHasGlobal(json, "marker"));
}

TEST(JsonObjectTest, CopiesShareTheDocumentUntilParse) {
  JsonObject original;
  JsonObject copy = original;
  copy.SetValue("x", "1");
  EXPECT_EQ(original.GetText("x"), "1");
  copy.Parse(R"({"y":2})");
  original.SetValue("z", "3");
  EXPECT_EQ(original.ToJson(), R"({"x":"1","z":"3"})");
  EXPECT_EQ(copy.ToJson(), R"({"y":2})");
}

TEST(JsonObjectTest, AFailedEngineReadsAsNothingUntilParse) {
  JsonObject json;
  json.SetValue("x", "1");
  json.GetScriptHost()->SimulateFatalErrorForTest();
  EXPECT_EQ(json.ToJson(), "");
  EXPECT_EQ(json.GetText("x"), "");
  EXPECT_EQ(json.GetNumber("x"), 0.0);
  EXPECT_FALSE(json.HasMember("x"));
  EXPECT_EQ(json.GetValueType("x"), JsonType::kOther);
  EXPECT_TRUE(json.Parse(R"({"x":1})"));
  EXPECT_EQ(json.GetText("x"), "1");
}

TEST(JsonObjectTest, GetChildOwnsACopy) {
  JsonObject parent = Parsed(R"({"o":{"n":5},"t":["a"]})");
  JsonObject child = parent.GetChild("o");
  EXPECT_EQ(child.ToJson(), R"({"n":5})");
  child.SetNumber("n", 6);
  EXPECT_EQ(parent.ToJson(), R"({"o":{"n":5},"t":["a"]})");

  // Placeholders stay placeholders in the copy.
  parent.SetValue("p", "a\\b");
  EXPECT_EQ(parent.GetChild("p").GetText(""), "a" + kPlaceholder + "b");

  JsonObject absent = parent.GetChild("missing");
  EXPECT_EQ(absent.ToJson(), "");
  EXPECT_EQ(absent.GetValueType(), JsonType::kNull);
}

struct ReadCase {
  const char* path;
  JsonType type;
  std::string text;
};

// One document, every kind of member, read by type and as text.
TEST(JsonObjectTest, ReadsTypesAndTexts) {
  JsonObject json =
      Parsed(R"({"s":"x","n":0.1,"f":true,"z":null,"o":{"n":12},"a":["p","q"],"e":""})");
  json.SetExpression("fn", "(function () {})");
  const ReadCase cases[] = {
      {"", JsonType::kObject, "[object Object]"},
      {"s", JsonType::kText, "x"},
      {"e", JsonType::kText, ""},
      {"n", JsonType::kNumber, "0.1"},
      {"o.n", JsonType::kNumber, "12"},
      {"f", JsonType::kFlag, "true"},
      {"z", JsonType::kNull, ""},
      {"missing", JsonType::kNull, ""},
      {"missing.deeper", JsonType::kOther, ""},
      {"o", JsonType::kObject, "[object Object]"},
      {"a", JsonType::kArray, "p,q"},
      {"a[1]", JsonType::kText, "q"},
      {"fn", JsonType::kOther, "function () {}"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string("path ") + c.path);
    EXPECT_EQ(json.GetValueType(c.path), c.type);
    if (c.type != JsonType::kOther) {
      EXPECT_EQ(json.GetText(c.path), c.text);
    }
  }
  EXPECT_EQ(json.GetText("o", true), R"({"n":12})");
  EXPECT_EQ(json.GetMemberJson("a"), R"(["p","q"])");
  EXPECT_EQ(json.GetMemberJson("missing"), "");
  EXPECT_EQ(json.GetNumber("s"), 0.0);
}

TEST(JsonObjectTest, IndexPathsOnAnArrayDocument) {
  JsonObject json = Parsed(R"(["first","second"])");
  EXPECT_EQ(json.GetText("[0]"), "first");
  // The dot rule cannot join an index path.
  EXPECT_EQ(json.GetValueType("[0]"), JsonType::kOther);
  EXPECT_EQ(json.GetValueType(), JsonType::kArray);
  EXPECT_EQ(json.GetText("", true), R"(["first","second"])");
}

TEST(JsonObjectTest, ResetAndSetRoot) {
  struct Case {
    const char* name;
    void (*change)(JsonObject&);
    const char* json;
  };
  const Case cases[] = {
      {"ResetArray", [](JsonObject& j) { j.Reset(JsonType::kArray); }, "[]"},
      {"ResetNull", [](JsonObject& j) { j.Reset(JsonType::kNull); }, "{}"},
      {"ResetObject", [](JsonObject& j) { j.Reset(JsonType::kObject); }, "{}"},
      {"ResetUnusedCode", [](JsonObject& j) { j.Reset(static_cast<JsonType>(3)); }, R"({"k":1})"},
      {"ResetText", [](JsonObject& j) { j.Reset(JsonType::kText); }, R"({"k":1})"},
      {"Clear", [](JsonObject& j) { j.Clear(); }, "{}"},
      {"SetRootText", [](JsonObject& j) { j.SetRoot("abc"); }, R"("abc")"},
      {"SetRootEscapes", [](JsonObject& j) { j.SetRoot("a\\u0041\\'"); }, R"("aA'")"},
      {"SetRootExpression", [](JsonObject& j) { j.SetRoot("[1,2]", true); }, "[1,2]"},
      {"SetRootSingleQuote", [](JsonObject& j) { j.SetRoot("it's"); }, R"({"k":1})"},
      {"SetRootLineBreak", [](JsonObject& j) { j.SetRoot("a\nb"); }, R"({"k":1})"},
      {"SetRootBreakingOut", [](JsonObject& j) { j.SetRoot("'+(this.pwned=1)+'"); }, R"({"k":1})"},
      {"SetRootEscapedBackslashThenQuote",
       [](JsonObject& j) { j.SetRoot("\\\\'+(this.pwned=1)+'"); }, R"({"k":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject json = Parsed(R"({"k":1})");
    c.change(json);
    EXPECT_EQ(json.ToJson(), c.json);
    EXPECT_FALSE(EngineHasGlobal(json, "pwned"));
  }
}

// Arrays, counts, names and removal.

TEST(JsonObjectTest, AddElement) {
  JsonObject json;
  json.AddElement("a");
  EXPECT_EQ(json.ToJson(), R"(["a"])");

  JsonObject listed;
  listed.AddElement("x", "list");
  listed.AddElement("y", "list");
  listed.AddElement("1", "list", true);
  listed.AddElement("it's", "list");                // would end the quotes early
  listed.AddElement("'+(this.pwned=1)+'", "list");  // and run the rest
  listed.AddElement("a\\'b", "list");               // an escaped quote is fine
  EXPECT_EQ(listed.ToJson(), R"({"list":["x","y",1,"a'b"]})");
  EXPECT_FALSE(EngineHasGlobal(listed, "pwned"));

  JsonObject replaced = Parsed(R"({"list":"not an array"})");
  replaced.AddElement("z", "list");
  EXPECT_EQ(replaced.ToJson(), R"({"list":["z"]})");
}

TEST(JsonObjectTest, GetCount) {
  JsonObject json = Parsed(R"({"a":1,"b":{},"list":[1,2,3],"z":null})");
  const struct {
    const char* path;
    int count;
  } cases[] = {{"", 4}, {"b", 0}, {"list", 3}, {"missing", 0}, {"z", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(json.GetCount(c.path), c.count) << "path " << c.path;
  }
  EXPECT_EQ(Parsed("[1,2,3]").GetCount(), 3);
}

TEST(JsonObjectTest, GetMemberNames) {
  JsonObject json = Parsed(R"({"b":1,"a":{"x":1},"list":["p","q"]})");
  std::vector<std::string> names = {"left", "over"};
  EXPECT_EQ(json.GetMemberNames(names), 3);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "list"}));
  EXPECT_EQ(json.GetMemberNames(names, "list"), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(json.GetMemberNames(names, "missing"), 0);
  EXPECT_TRUE(names.empty());
}

// The engine's own order, kept on purpose: it records no creation order for
// integer-like names and lists them first, ascending. Neither the put policy
// nor any reply the program reads has such a name.
TEST(JsonObjectTest, IntegerLikeNamesComeFirstInTheEnginesOrder) {
  JsonObject json = Parsed(R"({"b":1,"2":2,"a":3,"02":4,"-1":5,"1":6})");
  EXPECT_EQ(json.ToJson(), R"({"1":6,"2":2,"b":1,"a":3,"02":4,"-1":5})");
  std::vector<std::string> names;
  json.GetMemberNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "b", "a", "02", "-1"}));
}

TEST(JsonObjectTest, GetMemberNamesKeepsNamesWithCommasAndHelperNames) {
  JsonObject json = Parsed(R"({"a,b":1,"xtoJSONString":2,"parseJSON":3,"\u4e2d":4})");
  std::vector<std::string> names;
  EXPECT_EQ(json.GetMemberNames(names), 4);
  EXPECT_EQ(names, (std::vector<std::string>{"a,b", "xtoJSONString", "parseJSON", T("\u4e2d")}));
}

TEST(JsonObjectTest, HasMember) {
  JsonObject json = Parsed(R"({"ctx":"","z":null,"zero":0})");
  EXPECT_TRUE(json.HasMember("ctx"));
  EXPECT_TRUE(json.HasMember("zero"));
  EXPECT_FALSE(json.HasMember("z"));
  EXPECT_FALSE(json.HasMember("missing"));
  EXPECT_FALSE(json.HasMember("missing.deeper"));
}

TEST(JsonObjectTest, ElementsOfTheDocument) {
  JsonObject json = Parsed(R"(["a",{"n":1},"c"])");
  EXPECT_EQ(json.GetElement(1).ToJson(), R"({"n":1})");
  EXPECT_EQ(json.GetElement(7).ToJson(), "");
  EXPECT_EQ(json.GetElementText(0), "a");
  EXPECT_EQ(json.GetElementText(0, "", true), R"("a")");
  EXPECT_EQ(json.GetElementText(7), "");

  json.SetElement(3, "d");
  json.SetElement(0, "it's");  // nothing set
  EXPECT_EQ(json.ToJson(), R"(["a",{"n":1},"c","d"])");
  json.RemoveElement(0);
  EXPECT_EQ(json.ToJson(), R"([{"n":1},"c","d"])");

  JsonObject object = Parsed(R"({"k":1})");
  object.RemoveElement(0);    // not an array: nothing happens
  object.SetElement(2, "v");  // the member "2", first in the engine's order
  EXPECT_EQ(object.ToJson(), R"({"2":"v","k":1})");
}

TEST(JsonObjectTest, ElementsAtAPath) {
  JsonObject json = Parsed(R"({"list":["x",{"n":2}]})");
  EXPECT_EQ(json.GetElement(1, "list").ToJson(), R"({"n":2})");
  EXPECT_EQ(json.GetElementText(0, "list"), "x");
}

TEST(JsonObjectTest, RemovePathElement) {
  JsonObject json = Parsed(R"({"list":["x","y","z"],"k":1})");
  json.RemovePathElement("list[1]");
  EXPECT_EQ(json.ToJson(), R"({"list":["x","z"],"k":1})");
  json.RemovePathElement("[0]");  // no member name: nothing happens
  json.RemovePathElement("list");
  EXPECT_EQ(json.ToJson(), R"({"list":["x","z"],"k":1})");
}

// A stored backslash comes back bare from ToJson; the shortened array must
// not be read back as script, or such a text could break out of it.
TEST(JsonObjectTest, RemovePathElementDoesNotRunStoredTexts) {
  JsonObject json = Parsed(R"({"list":["x","y"]})");
  json.SetValue("list[0]", R"(\"+(this.pwned=1)]//)");
  json.RemovePathElement("list[1]");
  EXPECT_FALSE(EngineHasGlobal(json, "pwned"));
  EXPECT_EQ(json.GetElementText(0, "list"), T("\u2400\"+(this.pwned=1)]//"));
  EXPECT_EQ(json.GetCount("list"), 1);
}

// Regression: a stored backslash that starts no JSON escape made the
// shortened array unreadable, and the removal silently did nothing.
TEST(JsonObjectTest, RemovePathElementNextToABareBackslash) {
  JsonObject json = Parsed(R"({"list":["x","y","z"]})");
  json.SetValue("list[0]", R"(C:\dir)");
  json.RemovePathElement("list[1]");
  EXPECT_EQ(json.ToJson(), R"({"list":["C:\dir","z"]})");
  json.RemovePathElement("list[0]");
  EXPECT_EQ(json.ToJson(), R"({"list":["z"]})");
}

TEST(JsonObjectTest, RemoveMember) {
  JsonObject json = Parsed(R"({"a":1,"b":[1,2,3]})");
  json.RemoveMember("missing");
  EXPECT_EQ(json.ToJson(), R"({"a":1,"b":[1,2,3]})");
  json.RemoveMember("a");
  json.RemoveMember("b[1]");  // leaves a hole
  EXPECT_EQ(json.ToJson(), R"({"b":[1,null,3]})");
  EXPECT_EQ(json.GetCount("b"), 2);
}

}  // namespace
}  // namespace pelorin
