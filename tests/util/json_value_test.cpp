/*
 * Checks the JSON reader and writer against each other: texts that must parse, the exact compact
 * text WriteJson gives for them, and whether that text parses back to an equal value. It also
 * checks texts that must be refused and leave the output null, a nesting limit, member and number
 * lookups, and documents built in code with Set and Append. Parsed is the shared helper; it
 * records a failed parse without stopping the test.
 */
#include "util/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// Returns whatever ParseJson left in value even on failure, so the caller's own checks still run.
JsonValue Parsed(const std::string& text) {
  JsonValue value;
  EXPECT_TRUE(ParseJson(text, &value)) << text;
  return value;
}

// Texts that read, and the compact text each writes back (which must read
// back to an equal value and write itself).
TEST(JsonValueTest, ReadsAndWritesBack) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"BlockReply",
       R"({"ctx":"bG9uZ2N0eA==","checksum":"x","crc32":123,"offset":4194304,"expired_at":1700000000})",
       R"({"ctx":"bG9uZ2N0eA==","checksum":"x","crc32":123,"offset":4194304,"expired_at":1700000000})"},
      {"WhiteSpace", " \t\r\n{ \"a\" : [ 1 , true , null ] }\n", R"({"a":[1,true,null]})"},
      {"Empty", "[{},[],\"\"]", "[{},[],\"\"]"},
      {"Scalars", "[true,false,null]", "[true,false,null]"},
      {"NumbersKeepTheirDigits", "[-0,0.10,1E+400,123456789012345678901234567890,2e-999]",
       "[-0,0.10,1E+400,123456789012345678901234567890,2e-999]"},
      {"Escapes", R"(["\"\\\/\b\f\n\r\t\u0001\u001F\u0041"])",
       R"(["\"\\/\b\f\n\r\t\u0001\u001fA"])"},
      {"EscapedCharacters", R"(["\u4e2d\u00e9\ud83d\ude00"])", "[\"\u4e2d\u00e9\U0001F600\"]"},
      {"RawUtf8", "[\"\u4e2d\U0001F600\"]", "[\"\u4e2d\U0001F600\"]"},
      // A surrogate without its partner stands for no character: U+FFFD.
      {"LoneSurrogates", R"(["\ud83dx","\ude00","\ud83d\u0041","\ud800\ud800\udc00"])",
       "[\"\uFFFDx\",\"\uFFFD\",\"\uFFFDA\",\"\uFFFD\U00010000\"]"},
      {"DuplicateNamesKept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"ZeroCharacter", R"(["a\u0000b"])", R"(["a\u0000b"])"},
  };
  for (const Case& c : cases) {
    JsonValue value;
    ASSERT_TRUE(ParseJson(c.text, &value)) << c.name;
    const std::string written = WriteJson(value);
    EXPECT_EQ(written, c.written) << c.name;
    JsonValue again;
    ASSERT_TRUE(ParseJson(written, &again)) << c.name;
    // Comparing values shows the write lost nothing the reader keeps, such as repeated names and
    // member order.
    EXPECT_EQ(again, value) << c.name;
  }
}

TEST(JsonValueTest, RefusesWhatIsNotJson) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Empty", ""},
      {"Blank", " \n"},
      {"TrailingGarbage", "{} x"},
      {"TwoDocuments", "1 2"},
      {"TrailingComma", "[1,]"},
      {"MemberTrailingComma", R"({"a":1,})"},
      {"UnquotedName", "{a:1}"},
      {"SingleQuotes", "['a']"},
      {"UnclosedString", "\"abc"},
      {"UnclosedArray", "[1"},
      {"RawLineBreakInString", "\"a\nb\""},
      {"BadEscape", R"("\x41")"},
      {"ShortUnicodeEscape", R"("\u12")"},
      {"LeadingZero", "01"},
      {"BarePoint", "1."},
      {"LeadingPoint", ".5"},
      {"Plus", "+1"},
      {"EmptyExponent", "1e"},
      {"Infinity", "Infinity"},
      {"NaN", "NaN"},
      {"Comment", "{} // x"},
      {"InvalidUtf8", "\"\xC3\x28\""},
      {"OverlongUtf8", "\"\xC0\xAF\""},
      {"EncodedSurrogate", "\"\xED\xA0\x80\""},
      {"BeyondUnicode", "\"\xF4\x90\x80\x80\""},
      {"TruncatedUtf8", "\"\xE4\xB8"},
      {"Tru", "tru"},
  };
  for (const Case& c : cases) {
    // Starting from text shows that a refused parse resets the value to null instead of leaving
    // earlier content.
    JsonValue value = JsonValue::Text("left over");
    EXPECT_FALSE(ParseJson(c.text, &value)) << c.name;
    EXPECT_EQ(value.type(), JsonValue::Type::kNull) << c.name;
  }
}

TEST(JsonValueTest, NestingIsBounded) {
  // Builds depth opening brackets and as many closing ones; 200 is accepted and 201 refused, so
  // the limit is exactly 200 nested arrays.
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  JsonValue value;
  EXPECT_TRUE(ParseJson(nested(200), &value));
  EXPECT_FALSE(ParseJson(nested(201), &value));
  // Far deeper than the stack would take: refused, not a crash.
  EXPECT_FALSE(ParseJson(std::string(1'000'000, '['), &value));
}

TEST(JsonValueTest, ReadsMembers) {
  const JsonValue reply = Parsed(R"({"ctx":"abc","n":7,"ctx":"last","list":["x",1],"no":null})");
  EXPECT_EQ(reply.FindText("ctx"), "last");  // the last of a repeated name, as a script reads it
  // FindText gives a value only for a text member: n holds a number, so it yields nothing, as an
  // absent name does.
  EXPECT_EQ(reply.FindText("n"), std::nullopt);
  EXPECT_EQ(reply.FindText("missing"), std::nullopt);
  ASSERT_NE(reply.Find("list"), nullptr);
  EXPECT_EQ(reply.Find("list")->Items().size(), 2u);
  EXPECT_EQ(reply.Find("no")->type(), JsonValue::Type::kNull);
  // Find looks up object members only, so an array index written as a name finds nothing.
  EXPECT_EQ(Parsed("[1]").Find("0"), nullptr);
  EXPECT_EQ(Parsed("1").AsText(), "");
}

TEST(JsonValueTest, ReadsNumbers) {
  struct Case {
    std::string text;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
  };
  const double inf = INFINITY;
  // AsNumber reads any number as a double, overflowing to infinity and underflowing to zero. In
  // these cases AsInteger gives a value when that double is whole and fits int64_t: 2^63 and
  // infinity give none, while 1e3 and an underflowed zero give one. A quoted digit is text and
  // gives neither.
  const std::vector<Case> cases = {
      {"4194304", 4194304.0, 4194304},
      {"-12", -12.0, -12},
      {"1e3", 1000.0, 1000},
      {"2.5", 2.5, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"1e400", inf, std::nullopt},
      {"-1e400", -inf, std::nullopt},
      {"1e-400", 0.0, 0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0, 0},
      {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const JsonValue value = Parsed(c.text);
    EXPECT_EQ(value.AsNumber(), c.number) << c.text;
    EXPECT_EQ(value.AsInteger(), c.integer) << c.text;
  }
}

// The put policy of an upload token, built in code: members in the order
// set, a nested JSON text escaped once, numbers as digits.
TEST(JsonValueTest, WritesABuiltDocument) {
  // returnBody holds a JSON text of its own, so it is written first and stored as text; writing
  // the policy then escapes its quotes once.
  JsonValue body = JsonValue::Object();
  body.Set("name", JsonValue::Text("$(fname)")).Set("hash", JsonValue::Text("$(etag)"));
  // A default value is null; the first Set makes it an object, and the first Append below makes
  // list an array.
  JsonValue policy;
  policy.Set("scope", JsonValue::Text("my-bucket:a\\b \"q\".png"))
      .Set("deadline", JsonValue::Integer(1700003600))
      .Set("returnBody", JsonValue::Text(WriteJson(body)));
  EXPECT_EQ(WriteJson(policy), R"j({"scope":"my-bucket:a\\b \"q\".png","deadline":1700003600,)j"
                               R"j("returnBody":"{\"name\":\"$(fname)\",\"hash\":\"$(etag)\"}"})j");
  policy.Set("scope", JsonValue::Text("x"));  // replaces in place
  EXPECT_EQ(WriteJson(policy).substr(0, 13), R"({"scope":"x",)");

  // Doubles are written in shortest form, 1e21 as 1e+21; NaN has no JSON form and is written null,
  // like the default value appended after Flag(false).
  JsonValue list;
  list.Append(JsonValue::Number(0.1))
      .Append(JsonValue::Number(1e21))
      .Append(JsonValue::Number(NAN));
  list.Append(JsonValue::Flag(false)).Append(JsonValue());
  EXPECT_EQ(WriteJson(list), "[0.1,1e+21,null,false,null]");
  // Bytes that are not UTF-8 are written as U+FFFD, so the text stays JSON.
  EXPECT_EQ(WriteJson(JsonValue::Text("a\xFF\xC3")), "\"a\uFFFD\uFFFD\"");
  // NUL must be escaped inside a JSON string, while 0x7F may appear raw and is kept.
  EXPECT_EQ(WriteJson(JsonValue::Text(std::string("\x00\x7f", 2))), "\"\\u0000\x7f\"");
}

}  // namespace
}  // namespace pelorin
