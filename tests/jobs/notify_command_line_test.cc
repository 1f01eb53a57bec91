#include "jobs/notify_command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(NotifyCommandLine, WordsThatNeedItAreQuoted) {
  EXPECT_EQ(
      JoinCommandLine({"quillory-jobs", "complete", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"}),
      "quillory-jobs complete {6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // The service splits the line as the platform does: backslashes are plain characters but
  // before a double quote, where each pair gives one and an odd one quotes the quote.
  EXPECT_EQ(JoinCommandLine({"/bin/sh", "-c", "echo \"hi\" \\o/", ""}),
            "/bin/sh -c \"echo \\\"hi\\\" \\o/\" \"\"");
  EXPECT_EQ(JoinCommandLine({"a\\\"b", "end\\", "two \\\\"}),
            "\"a\\\\\\\"b\" \"end\\\\\" \"two \\\\\\\\\"");
  EXPECT_EQ(JoinCommandLine({"it's"}), "\"it's\"");
}

TEST(NotifyCommandLine, ThisProgramIsAnAbsolutePathThatRuns) {
  const std::string self = ThisProgram();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(access(self.c_str(), X_OK), 0) << self;
}

}  // namespace
