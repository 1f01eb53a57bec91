#include "service/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WideText, Utf16ToUtf8EncodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf16ToUtf8(u"caf\u00E9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800z\xDC00"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
}

// Millions of units, longer than the pieces the conversion goes in: a pair on any boundary
// between two pieces stays one character, whichever unit the boundary falls after.
TEST(WideText, Utf16ToUtf8KeepsPairsWholeInLongTexts) {
  constexpr std::size_t kPairs = 1'500'000;
  for (const std::u16string& lead : {std::u16string(), std::u16string(u"a")}) {
    std::u16string text = lead;
    std::string expected(lead.begin(), lead.end());
    for (std::size_t i = 0; i < kPairs; ++i) {
      text += u"\U0001F600";
      expected += "\xF0\x9F\x98\x80";
    }
    EXPECT_TRUE(Utf16ToUtf8(text) == expected) << "with a lead of " << lead.size();
  }
}

}  // namespace
