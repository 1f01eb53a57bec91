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

// Invalid UTF-8 converts as the platform converts it, whichever layer converts it: each
// maximal invalid part is one U+FFFD, so a sequence cut short is one, not one a byte.
TEST(WideText, Utf8ToUtf16ReplacesEachMaximalInvalidPartOnce) {
  struct Case {
    std::string narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600"},
      {"a\x80z", u"a\uFFFDz"},
      {"\xE2\x82z", u"\uFFFDz"},
      {"ok\xF0\x9F\x98", u"ok\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.narrow), c.wide) << c.narrow;
}

// Megabytes, longer than the pieces the conversion goes in: a sequence, whole or cut short, or a
// run of bytes that start none, on any boundary between two pieces converts as it would inside
// one.
TEST(WideText, Utf8ToUtf16KeepsSequencesWholeInLongTexts) {
  constexpr std::size_t kRepeats = 600'000;
  const struct {
    std::string narrow;
    std::u16string wide;
  } units[] = {{"\xE2\x82\xAC", u"\u20AC"},
               {"\xF0\x9F\x98\x80", u"\U0001F600"},
               {"\xE2\x82z", u"\uFFFDz"},
               {"\x80", u"\uFFFD"}};
  for (const auto& unit : units) {
    for (std::size_t lead = 0; lead < unit.narrow.size(); ++lead) {
      std::string text(lead, 'a');
      std::u16string expected(lead, u'a');
      for (std::size_t i = 0; i < kRepeats; ++i) {
        text += unit.narrow;
        expected += unit.wide;
      }
      EXPECT_TRUE(Utf8ToUtf16(text) == expected) << unit.narrow << " with a lead of " << lead;
    }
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
    EXPECT_FALSE(IsUtf8(invalid));
  }
  std::u16string wide;
  EXPECT_TRUE(IsUtf8("Z\xC3\xBCrich \xEF\xBF\xBD"));
  EXPECT_TRUE(Utf8ToUtf16Exactly("Z\xC3\xBCrich \xEF\xBF\xBD", &wide));
  EXPECT_EQ(wide, u"Z\u00FCrich \uFFFD");
}

}  // namespace
