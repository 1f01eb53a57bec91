#include "client/json_text.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, StringsAreEscapedAndAlwaysUtf8) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
  EXPECT_EQ(JsonString("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(JsonString("\xE6\x96\x87"), "\"\xE6\x96\x87\"");
  EXPECT_EQ(JsonString("\xE6\x96\x87\"\xFF\n"), "\"\xE6\x96\x87\\\"\xEF\xBF\xBD\\n\"");
  EXPECT_EQ(JsonSize(std::nullopt), "null");
  EXPECT_EQ(JsonSize(UINT64{1} << 40), "1099511627776");
}

}  // namespace
