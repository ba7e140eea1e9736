// The test program under Wine and Windows. Where the system lacks code page
// 54936 (GB18030; Wine has only 936), texts fall back to code page 936 and the
// tests of characters beyond it cannot pass: they are left out, with the
// reason printed. Windows itself runs them all.
#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!IsValidCodePage(54936)) {
    const char* beyond936[] = {
        "CodePageTest.CharactersBeyondTheTwoByteCodePageRoundTrip",
        "CodePageTest.InvalidInputBecomesReplacementCharacters",
        "CodePageTest.EveryCharacterRoundTrips",
        "CodePageTest.PrivateUseCharactersTakeTheirGb18030Codes",
        "JsonObjectTest.RemovePathElementNextToABareBackslash",
        "PercentDecodeTest.Table",
        "UnicodeRanges/SetValueTextTest.*",
        "Escapes/SetValueTextTest.SerialisesAndReadsBack/PlaceholderBecomesBackslash",
    };
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    std::cout << "Skipped: this system lacks code page 54936 (GB18030), so characters beyond "
                 "code page 936 cannot be tested here:\n";
    for (const char* name : beyond936) {
      std::cout << "  " << name << "\n";
      filter += std::string(name) + ":";
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
