#include "client/text_table.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTable, CountsTheColumnsATerminalGivesEachCharacter) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"BITS Sample Job", 15},
      {"\xC3\x9Cn\xC3\xAF"
       "c\xC3\xB8"
       "d\xC3\xA9",
       7},                              // Ünïcødé: one column each
      {"\xE6\x96\x87\xE4\xBB\xB6", 4},  // 文件: two columns each
      {"\xEF\xBC\xA1", 2},              // full-width A
      {"e\xCC\x81", 1},                 // e and a combining acute accent
      {"\xF0\x9F\x93\xA6", 2},          // an emoji (package)
      {"a\xFF"
       "b",
       3},              // a byte that is not UTF-8
      {"\xE6\x96", 2},  // a sequence cut short
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.text);
    EXPECT_EQ(DisplayWidth(given.text), given.width);
  }
}

TEST(TextTable, ShowsControlCharactersAndStrayBytesAsQuestionMarks) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain", "plain"},
      {"two\nlines", "two?lines"},
      {"\x1B]0;title\x07", "?]0;title?"},
      {"tab\there", "tab?here"},
      {"del\x7F", "del?"},
      {"c1\xC2\x9B"
       "2J",
       "c1?2J"},  // U+009B, a one-character escape sequence
      {"bad\xFF", "bad?"},
      {"\xE6\x96\x87", "\xE6\x96\x87"},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.shown);
    EXPECT_EQ(Printable(given.text), given.shown);
  }
}

TEST(TextTable, LinesUpColumnsByDisplayWidth) {
  TextTable table({"NAME", "SIZE", "NOTE"});
  table.AddRow({"\xE6\x96\x87\xE4\xBB\xB6", "1", "wide"});
  table.AddRow({"e\xCC\x81t\xC3\xA9", "22"});
  table.AddRow({"a\nb", "333", "last column\tunpadded"});
  EXPECT_EQ(table.Render(),
            "NAME  SIZE  NOTE\n"
            "\xE6\x96\x87\xE4\xBB\xB6  1     wide\n"
            "e\xCC\x81t\xC3\xA9   22\n"
            "a?b   333   last column?unpadded\n");
}

}  // namespace
