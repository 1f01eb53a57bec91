#include "client/job_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "client/text_table.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

JobRow Row(std::uint32_t id, std::string name, std::string url, std::string destination,
           ULONG files = 1) {
  JobRow row;
  row.id = GUID{id, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  row.name = std::move(name);
  row.state = BG_JOB_STATE_TRANSIENT_ERROR;
  row.files_total = files;
  row.bytes_done = 50;
  row.bytes_total = 200;
  row.files.push_back({std::move(url), std::move(destination), 50, 200, false});
  return row;
}

TEST(JobTable, ShareWidthGivesTheNarrowTheirWidthAndSplitsTheRest) {
  EXPECT_THAT(ShareWidth({5, 10, 20}, 40), ElementsAre(5, 10, 20));
  EXPECT_THAT(ShareWidth({5, 40, 30}, 35), ElementsAre(5, 15, 15));
  EXPECT_THAT(ShareWidth({50, 50, 50}, 30), ElementsAre(10, 10, 10));
  EXPECT_THAT(ShareWidth({5, 10}, 0), ElementsAre(1, 1));
}

TEST(JobTable, EveryLineFitsEightyColumnsWithBothEndsOfLongNames) {
  JobTable table(false);
  const std::string url = "http://127.0.0.1:8080/" + std::string(120, 'u') + "/archive-2027.tar.gz";
  const std::string destination = "/home/someone/" + std::string(100, 'd') + "/archive-2027.tar.gz";
  table.Add(Row(0xAB12CD34, "nightly build", url, destination));
  table.Add(Row(0x00000001, "\xE6\x96\x87\xE4\xBB\xB6" + std::string(60, 'n'), "file:///x", "/y"));

  const std::vector<std::string> lines = Lines(table.Render(80));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("ID"));
  for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 80u) << line;
  EXPECT_THAT(lines[1], testing::StartsWith("AB12CD34  Transient Error  25%   nightly build"));
  EXPECT_THAT(lines[1], HasSubstr("  http:/...tar.gz  /home...tar.gz"));
}

TEST(JobTable, ANarrowTerminalCutsTheLinesEnds) {
  JobTable table(false);
  table.Add(Row(0xAB12CD34, "name", "http://h/" + std::string(50, 'u'), "/d"));

  const std::vector<std::string> lines = Lines(table.Render(30));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 30u) << line;
  EXPECT_THAT(lines[1], testing::StartsWith("AB12CD34  Transient Error"));
}

TEST(JobTable, FilesAreCountedOnceAJobHasSeveral) {
  JobTable table(false);
  table.Add(Row(1, "one", "http://h/1", "/1"));
  table.Add(Row(2, "three", "http://h/3", "/3", 3));

  const std::vector<std::string> lines = Lines(table.Render(80));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("STATE            FILES  DONE"));
  EXPECT_THAT(lines[2], HasSubstr("Transient Error  0/3    25%"));
}

TEST(JobTable, WideKeepsEverythingWhole) {
  JobTable table(true);
  const std::string url = "http://127.0.0.1/" + std::string(200, 'u');
  table.Add(Row(0xAB12CD34, "name", url, "/dest"));

  const std::vector<std::string> lines = Lines(table.Render(80));

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("{AB12CD34-1111-2222-0102-030405060708}"));
  EXPECT_THAT(lines[1], HasSubstr(url));
}

TEST(JobTable, ControlCharactersInANameCannotReachTheTerminal) {
  JobTable table(false);
  table.Add(Row(1, "evil\x1B]0;title\x07name", "http://h/f", "/f"));
  EXPECT_THAT(table.Render(200), Not(HasSubstr("\x1B")));
}

// A long queue: the table is fitted to the rows it has kept, and those after them follow
// in that layout, whatever they hold.
TEST(JobTable, RowsAfterTheFittedOnesKeepItsLayout) {
  JobTable table(false);
  table.Add(Row(1, "one", "http://h/1", "/1"));
  const std::vector<std::string> fitted = Lines(table.Render(80, true));
  EXPECT_EQ(table.kept(), 0u);
  JobRow later = Row(0xAB12CD34, "later", "http://h/" + std::string(200, 'u') + "/end", "/2", 12);
  later.state = BG_JOB_STATE_SUSPENDED;
  const std::vector<std::string> lines = Lines(table.RenderRow(later));

  ASSERT_EQ(fitted.size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  // FILES and room for every state, though no kept row needed them.
  EXPECT_THAT(fitted[0], testing::StartsWith("ID        STATE            FILES  DONE  NAME"));
  EXPECT_THAT(fitted[1], testing::StartsWith("00000001  Transient Error  0/1    25%   one"));
  EXPECT_THAT(lines[0], testing::StartsWith("AB12CD34  Suspended        0/12   25%   later"));
  EXPECT_LE(DisplayWidth(lines[0]), 80u) << lines[0];
  EXPECT_THAT(lines[0], HasSubstr("/end"));
  EXPECT_EQ(fitted[0].find("URL"), lines[0].find("http"));
}

}  // namespace
