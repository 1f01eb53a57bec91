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

  for (const std::string& line : Lines(table.Render(30))) {
    EXPECT_LE(DisplayWidth(line), 30u) << line;
  }
  EXPECT_THAT(Lines(table.Render(30))[1], testing::StartsWith("AB12CD34  Transient Error"));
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

}  // namespace
