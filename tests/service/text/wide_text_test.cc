#include "service/text/wide_text.h"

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

// Names go through only when they come back unchanged: a real U+FFFD does, a replacement
// made for a lone surrogate or a byte that is not UTF-8 does not.
TEST(WideText, ExactConversionsRefuseWhatWouldChange) {
  struct Case {
    std::u16string wide;
    std::string narrow;
    bool exact;
  };
  const Case cases[] = {
      {u"", "", true},
      {u"caf\u00E9 \U0001F600 \uFFFD", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", true},
      {u"a\xD800z", "a\xEF\xBF\xBDz", false},
      {u"\xDC00", "\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    std::string narrow = "stale";
    EXPECT_EQ(Utf16ToUtf8Exactly(c.wide, &narrow), c.exact) << c.narrow;
    EXPECT_EQ(narrow, c.exact ? c.narrow : "") << c.narrow;
  }
  for (const std::string& invalid :
       {std::string("caf\xE9"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
        std::string("\xF4\x90\x80\x80")}) {
    std::u16string wide = u"stale";
    EXPECT_FALSE(Utf8ToUtf16Exactly(invalid, &wide));
    EXPECT_EQ(wide, u"");
  }
  std::u16string wide;
  EXPECT_TRUE(Utf8ToUtf16Exactly("Z\xC3\xBCrich \xEF\xBF\xBD", &wide));
  EXPECT_EQ(wide, u"Z\u00FCrich \uFFFD");
}

}  // namespace
