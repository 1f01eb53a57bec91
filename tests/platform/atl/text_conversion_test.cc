/*
 * Tests the conversion of UTF-8 to UTF-16 by CA2W: where the result is stored, what becomes of
 * invalid bytes and what null gives. Storage is judged by whether the text pointer falls within
 * the bytes of the converter itself.
 */
#include "platform/atl/text_conversion.h"

#include <string>

#include <gtest/gtest.h>

namespace {

bool IsInside(const CA2W& converted) {
  const auto* text = reinterpret_cast<const char*>(static_cast<LPCWSTR>(converted));
  const auto* object = reinterpret_cast<const char*>(&converted);
  return text >= object && text < object + sizeof converted;
}

// Copies the text, so the result stays valid after a temporary converter, as in
// ConvertsUtf8AndReplacesInvalidBytes, is gone.
std::u16string Text(LPCWSTR text) { return text; }

TEST(CA2W, ShortTextStaysInsideTheObject) {
  // 127 units and the terminator make 128, the most that stays inside; the next test starts at 128
  // characters, which need 129.
  const std::string bytes(127, 'a');
  CA2W converted(bytes.c_str());
  EXPECT_TRUE(IsInside(converted));
  EXPECT_EQ(Text(converted), std::u16string(127, u'a'));
}

TEST(CA2W, LongerTextGoesToTheHeap) {
  for (std::size_t length : {128u, 129u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string bytes(length, 'b');
    CA2W converted(bytes.c_str());
    EXPECT_FALSE(IsInside(converted));
    EXPECT_EQ(Text(converted), std::u16string(length, u'b'));
  }
}

TEST(CA2W, PlacementFollowsTheUnitsNeeded) {
  // 127 two-byte characters: 254 bytes, but 128 units with the terminator.
  std::string fits;
  for (int i = 0; i < 127; ++i) fits += "\xC3\xA9";
  CA2W inside(fits.c_str());
  EXPECT_TRUE(IsInside(inside));
  EXPECT_EQ(Text(inside), std::u16string(127, u'\u00E9'));
  CA2W outside((fits + "\xC3\xA9").c_str());
  EXPECT_FALSE(IsInside(outside));
  EXPECT_EQ(Text(outside), std::u16string(128, u'\u00E9'));
}

TEST(CA2W, ConvertsUtf8AndReplacesInvalidBytes) {
  EXPECT_EQ(Text(CA2W("/tmp/caf\xC3\xA9 \xF0\x9F\x98\x80.bin")), u"/tmp/caf\u00E9 \U0001F600.bin");
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one escape. Each invalid byte gives its own U+FFFD, so the pair C0 AF gives two.
  EXPECT_EQ(Text(CA2W("a\xFF"
                      "b\xC0\xAF")),
            u"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(Text(CA2W("")), u"");
}

TEST(CA2W, NullGivesNull) {
  CA2W converted(nullptr);
  EXPECT_EQ(static_cast<LPCWSTR>(converted), nullptr);
}

}  // namespace
