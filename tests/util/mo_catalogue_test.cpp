// The built-in catalogue's reader, on catalogues that msgfmt itself writes
// (the Windows build carries one): plain and plural messages, the header not
// taken for a translation, either plural rule, and cut or damaged bytes that
// find nothing rather than reading past the end.
#include "util/mo_catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/program_runner.h"

namespace pelorin {
namespace {

// po written into a temporary folder and compiled by msgfmt; the
// catalogue's bytes.
std::string Compile(const std::string& po) {
  test::TempFolder folder("mo");
  test::WriteFileBytes(folder.path() + "/m.po", po);
  const std::string command = "msgfmt -o '" + folder.path() + "/m.mo' '" + folder.path() + "/m.po'";
  if (std::system(command.c_str()) != 0) return "";
  return test::ReadFileBytes(folder.path() + "/m.mo");
}

std::string Po(const std::string& pluralForms, const std::string& entries) {
  return "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
         "\"Plural-Forms: " +
         pluralForms + "\\n\"\n\n" + entries;
}

const char kEntries[] =
    "msgid \"cannot read {1}\"\nmsgstr \"无法读取 {1}\"\n\n"
    "msgid \"ok\"\nmsgstr \"好\"\n\n"
    "msgid \"a\"\nmsgstr \"甲\"\n\n"
    "msgid \"zz last\"\nmsgstr \"最后\"\n\n"
    "msgid \"{1} picture\"\nmsgid_plural \"{1} pictures\"\n";

TEST(MoCatalogueTest, FindsWhatMsgfmtWrote) {
  const std::string bytes =
      Compile(Po("nplurals=1; plural=0;", std::string(kEntries) + "msgstr[0] \"{1} 张图片\"\n"));
  ASSERT_FALSE(bytes.empty()) << "msgfmt failed";
  const MoCatalogue catalogue(bytes);
  ASSERT_TRUE(catalogue.valid());
  struct Case {
    const char* message;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"cannot read {1}", "无法读取 {1}"},
      {"a", "甲"},
      {"ok", "好"},
      {"zz last", "最后"},
      {"cannot read", nullptr},
      {"", nullptr},
      {"{1} picture", nullptr},  // a plural entry is found by both forms
  };
  for (const Case& c : cases) {
    const auto found = catalogue.Find(c.message);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << c.message;
    } else {
      EXPECT_EQ(found.value_or("(none)"), c.expected) << c.message;
    }
  }
  for (unsigned long count : {0ul, 1ul, 7ul}) {
    EXPECT_EQ(catalogue.FindPlural("{1} picture", "{1} pictures", count).value_or("(none)"),
              "{1} 张图片")
        << count;
  }
  EXPECT_FALSE(catalogue.FindPlural("{1} picture", "{1} photos", 2));
}

TEST(MoCatalogueTest, TwoPluralFormsOneForOneTheOtherForTheRest) {
  const std::string bytes =
      Compile(Po("nplurals=2; plural=(n != 1);",
                 std::string(kEntries) + "msgstr[0] \"{1} Bild\"\nmsgstr[1] \"{1} Bilder\"\n"));
  ASSERT_FALSE(bytes.empty()) << "msgfmt failed";
  const MoCatalogue catalogue(bytes);
  EXPECT_EQ(catalogue.FindPlural("{1} picture", "{1} pictures", 1).value_or(""), "{1} Bild");
  EXPECT_EQ(catalogue.FindPlural("{1} picture", "{1} pictures", 0).value_or(""), "{1} Bilder");
  EXPECT_EQ(catalogue.FindPlural("{1} picture", "{1} pictures", 5).value_or(""), "{1} Bilder");
}

// Every shorter piece of a catalogue, and one whose tables point past its
// end, is read without reading beyond the bytes (the sanitizers watch), and
// what it finds is right or nothing.
TEST(MoCatalogueTest, CutOrDamagedBytesFindNothingWrong) {
  const std::string bytes =
      Compile(Po("nplurals=1; plural=0;", std::string(kEntries) + "msgstr[0] \"{1} 张图片\"\n"));
  ASSERT_FALSE(bytes.empty()) << "msgfmt failed";
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const std::string piece = bytes.substr(0, size);  // its own buffer, exactly size long
    const MoCatalogue catalogue(piece);
    const auto found = catalogue.Find("cannot read {1}");
    if (found) EXPECT_EQ(*found, "无法读取 {1}") << size;
    EXPECT_FALSE(catalogue.Find("nothing like it")) << size;
  }
  std::string damaged = bytes;
  damaged[8] = '\xFF';  // the count of strings, far beyond the tables
  EXPECT_FALSE(MoCatalogue(damaged).valid());
  damaged = bytes;
  damaged[16] = '\xF0';  // the translations' table moved out of the bytes
  damaged[17] = '\xFF';
  EXPECT_FALSE(MoCatalogue(damaged).Find("ok"));
  EXPECT_FALSE(MoCatalogue("no catalogue at all").valid());
}

}  // namespace
}  // namespace pelorin
