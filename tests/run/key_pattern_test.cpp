// Key patterns: what each field gives, and which settings are refused.
#include "run/key_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "util/codepage.h"

namespace pelorin {
namespace {

// These bytes start with the PNG signature and kJpeg starts with JPEG's leading bytes. The rows
// expect the ext field to follow these bytes rather than the address.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg";

TEST(KeyPatternTest, FieldsAreFilledFromTheRunTheAddressAndTheBytes) {
  struct Case {
    const char* pattern;
    const char* address;
    std::string bytes;
    std::string key;
  };
  // The rows show how the name field is built. It comes from the last path segment, without query,
  // fragment or extension. Percent escapes are decoded, unsafe runs become hyphens, and a path
  // that ends in a slash gives image.
  const Case cases[] = {
      {"{year}/{month}/{day}/{hour}{minute}{second}.{ext}", "http://a.test/x.png", kPng,
       "2024/03/05/140709.png"},
      // No extension in the address: the bytes say what the picture is.
      {"{name}.{ext}", "https://mp.test/mmbiz_png/abc/640?wx_fmt=png", kJpeg, "640.jpg"},
      {"{name}.{ext}", "http://a.test/photo.PNG#top", kJpeg, "photo.jpg"},
      // Digests of "abc", whole and cut; bytes of no picture kind get "bin".
      {"{sha256}", "http://a.test/", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"{sha1}.{ext}", "http://a.test/", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d.bin"},
      {"{md5:8}/{sha256:12}", "http://a.test/", "abc", "90015098/ba7816bf8f01"},
      // Names are decoded and made safe; other scripts' letters stay.
      {"{host}/{name}", "http://u:p@Img.Example.COM:8080/a/My%20Photo%E5%9B%BE%3F.JPG?s=1", kPng,
       Utf8ToText("img.example.com/My-Photo\xE5\x9B\xBE")},
      {"{name}", "http://a.test/..%2F..%2Fetc%2Fpasswd", kPng, "etc-passwd"},
      {"{name}", "http://a.test/dir/", kPng, "image"},
      {"{host}-{name}", "http://[::1]:8080/.hidden.png", kPng, "--1-hidden"},
  };
  for (const Case& c : cases) {
    KeyPattern pattern;
    std::string detail;
    ASSERT_EQ(KeyPattern::Parse(c.pattern, pattern, detail), KeyPatternProblem::kNone)
        << c.pattern << " " << detail;
    // The stamp 20240305140709 splits into year 2024, month 03, day 05, hour 14, minute 07 and
    // second 09, as the first row's key shows.
    EXPECT_EQ(pattern.Expand(KeyFields{"20240305140709", c.address, c.bytes}), c.key)
        << c.pattern << " for " << c.address;
  }
}

TEST(KeyPatternTest, SettingsThatCannotNameKeysAreRefused) {
  struct Case {
    const char* setting;
    KeyPatternProblem problem;
    const char* detail;
  };
  // A cut must lie between 1 and the digest's hex length, so 0 and 41 are refused for sha1's 40
  // digits. A pattern with no field is refused, and so is one with a leading, doubled or trailing
  // slash, .., ? or %.
  const Case cases[] = {
      {"", KeyPatternProblem::kEmpty, ""},
      {"{nope}.{ext}", KeyPatternProblem::kUnknownField, "{nope}"},
      {"{name:3}", KeyPatternProblem::kUnknownField, "{name:3}"},
      {"{name.{ext}", KeyPatternProblem::kUnclosedBrace, "{name."},
      {"{name}}", KeyPatternProblem::kUnclosedBrace, "}"},
      {"{sha256:0}", KeyPatternProblem::kBadCut, "{sha256:0}"},
      {"{sha1:41}", KeyPatternProblem::kBadCut, "{sha1:41}"},
      {"logo.png", KeyPatternProblem::kNoField, ""},
      {"/{name}", KeyPatternProblem::kBadPlace, "/"},
      {"a//{name}", KeyPatternProblem::kBadPlace, "/"},
      {"{year}/", KeyPatternProblem::kBadPlace, "/"},
      {"../{name}", KeyPatternProblem::kBadPlace, ".."},
      {"{name}?.{ext}", KeyPatternProblem::kBadPlace, "?"},
      {"100%/{name}", KeyPatternProblem::kBadPlace, "%"},
  };
  for (const Case& c : cases) {
    // Parsing starts from the content pattern, so the form check below proves that a refused
    // setting leaves the target untouched.
    KeyPattern pattern = KeyPattern::Content();
    std::string detail;
    EXPECT_EQ(KeyPattern::Parse(c.setting, pattern, detail), c.problem) << c.setting;
    // detail names the piece that caused the refusal: the unknown field, the text from an unclosed
    // brace, or the misplaced characters.
    EXPECT_EQ(detail, c.detail) << c.setting;
    EXPECT_EQ(pattern.form(), KeyPattern::Form::kContent) << c.setting << ": left untouched";
  }
  KeyPattern pattern;
  std::string detail;
  // {sha256:64} keeps all 64 hex digits, so HoldsFullDigest is true; an eight-digit md5 cut is not
  // full.
  ASSERT_EQ(KeyPattern::Parse("{sha256:64}.{ext}", pattern, detail), KeyPatternProblem::kNone);
  EXPECT_TRUE(pattern.HoldsFullDigest());
  ASSERT_EQ(KeyPattern::Parse("{md5:8}.{ext}", pattern, detail), KeyPatternProblem::kNone);
  EXPECT_FALSE(pattern.HoldsFullDigest());
}

TEST(KeyPatternTest, FreshNamesGoBeforeTheLastSegmentsExtension) {
  // The counter goes before the extension of the last segment only, so dots in folder names are
  // ignored. A name that is only a dot-led part, such as .png, gets _2 at its end.
  EXPECT_EQ(FreshName("2024/a.b/logo.png", 2), "2024/a.b/logo_2.png");
  EXPECT_EQ(FreshName("a.b/logo", 3), "a.b/logo_3");
  EXPECT_EQ(FreshName(".png", 2), ".png_2");
  EXPECT_EQ(KeyStem("a.b/20240315143005_2.jpg"), "a.b/20240315143005_2");
}

}  // namespace
}  // namespace pelorin
