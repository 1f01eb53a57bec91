// The program's entry, run as a user runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/quillory_run.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Entry, WrongArgumentCountPrintsTheUsageLineAndFails) {
  QuillorySandbox sandbox;
  // None, one and three arguments, so the counts just below and just above the expected two are
  // both tried.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"http://127.0.0.1/file"}, {"a", "b", "c"}}) {
    std::unique_ptr<QuilloryRun> run = QuilloryRun::Start(sandbox, arguments);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitForExit());
    EXPECT_EQ(run->exit_status(), 1);
    // Not even "Initializing BITS Manager" may appear: the count has to be checked before the run
    // sequence prints its first line.
    EXPECT_THAT(run->output_lines(), IsEmpty());
    EXPECT_THAT(run->error_lines(), ElementsAre("Quillory URLToDownload LocalFileToDownloadInto"));
  }
}

}  // namespace
