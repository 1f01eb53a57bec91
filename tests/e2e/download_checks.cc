/*
 * Checks a finished download with EXPECT macros only, since ASSERT ones cannot return a value, so
 * a failed check still lets the later ones run.
 */
#include "tests/e2e/download_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/service/servers/test_files.h"

DownloadTranscript ExpectDownloaded(const QuilloryRun& run, const std::string& local_path,
                                    const std::string& content) {
  DownloadTranscript transcript;
  EXPECT_EQ(run.exit_status(), 0);
  EXPECT_THAT(run.error_lines(), ::testing::IsEmpty());
  EXPECT_TRUE(ParseDownloadTranscript(run.output_lines(), DownloadEnding::kCompleted, &transcript));
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print both contents, up to 3
  // MiB each.
  EXPECT_TRUE(ReadFile(local_path) == content) << "the file differs from the served one";
  for (const OutputLine& line : transcript.notifications) {
    EXPECT_EQ(line.fields[0], "BITS Sample Job") << line.text;
  }
  return transcript;
}
