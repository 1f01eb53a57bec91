#include "client/text_format.h"

#include <gtest/gtest.h>

#include "client/text_table.h"

namespace {

TEST(TextFormat, BytesInBinaryUnitsWithOneDecimal) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {5u << 20, "5.0 MiB"},
      {(1ull << 30) + (1ull << 29), "1.5 GiB"},
      {1ull << 40, "1.0 TiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(TextFormat, RatesAndDurations) {
  EXPECT_EQ(FormatRate(2.5 * 1024 * 1024), "2.5 MiB/s");
  EXPECT_EQ(FormatRate(-3), "0 B/s");
  EXPECT_EQ(FormatRate(0.0 / 0.0), "0 B/s");
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(59), "59s");
  EXPECT_EQ(FormatDuration(185), "3m05s");
  EXPECT_EQ(FormatDuration(7380), "2h03m");
}

TEST(TextFormat, PercentReachesAHundredOnlyWhenDone) {
  EXPECT_EQ(FormatPercent(0, 10), "0%");
  EXPECT_EQ(FormatPercent(999, 1000), "99%");
  EXPECT_EQ(FormatPercent(~0ull - 1, ~0ull), "99%");
  EXPECT_EQ(FormatPercent(10, 10), "100%");
  EXPECT_EQ(FormatPercent(0, 0), "100%");
}

TEST(TextFormat, ShortenMiddleKeepsBothEndsWithinTheWidth) {
  const struct {
    const char* text;
    std::size_t width;
    const char* shortened;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"http://example.org/a/long/path/file.iso", 20, "http://e.../file.iso"},
      {"abcdefghij", 9, "abc...hij"},
      {"abcdefghij", 3, "abc"},
      {"abcdefghij", 0, ""},
      // 文件名字很长: two columns each; no character is cut in two.
      {"\xE6\x96\x87\xE4\xBB\xB6\xE5\x90\x8D\xE5\xAD\x97\xE5\xBE\x88\xE9\x95\xBF", 9,
       "\xE6\x96\x87...\xE5\xBE\x88\xE9\x95\xBF"},
  };
  for (const auto& c : cases) {
    const std::string shortened = ShortenMiddle(c.text, c.width);
    EXPECT_EQ(shortened, c.shortened) << c.text << " in " << c.width;
    EXPECT_LE(DisplayWidth(shortened), c.width) << c.text;
  }
}

TEST(TextFormat, ShortenMiddleNeverExceedsTheWidthOfAnyText) {
  const std::string text =
      "x\xE6\x96\x87y\xE4\xBB\xB6z\xCC\x81"
      "end";
  for (std::size_t width = 0; width < 16; ++width) {
    EXPECT_LE(DisplayWidth(ShortenMiddle(text, width)), width) << width;
  }
}

}  // namespace
