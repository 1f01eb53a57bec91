/*
 * Feeds hand-written lines to the parsers and compares what comes back, without starting the
 * program. The first tests take single lines, the later ones whole transcripts. These are built
 * from the fixed opening plus the lines under test, so that a refusal comes from those lines and
 * not from the set-up. Where the opening itself is at fault, the test spells the lines out.
 */
#include "tests/e2e/output_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

// Has to stay equal, in text and order, to the opening the transcript check demands; otherwise the
// accepted transcripts below would be refused.
const std::vector<std::string> kOpening = {"Initializing BITS Manager",
                                           "Enumerating BITS jobs",
                                           "Creating Job with display name \"BITS Sample Job\"",
                                           "Adding file to download",
                                           "Setting notify interface",
                                           "Resuming job"};

// Returns a fresh copy with the given lines after the opening, leaving the shared list unchanged
// for the next test.
std::vector<std::string> Opening(std::vector<std::string> rest) {
  std::vector<std::string> lines = kOpening;
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

TEST(OutputLines, ProgressLinesGiveTheirCounts) {
  std::optional<OutputLine> known =
      ParseOutputLine("State:Transferring, File 1 of 1, 65536 bytes of 1048576 bytes");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->kind, LineKind::kProgress);
  // Five fields in both cases: the total is the fifth, whether it is a number or "Unknown".
  EXPECT_THAT(known->fields, ElementsAre("Transferring", "1", "1", "65536", "1048576"));
  // File 2 of 1 is accepted on purpose of the shape alone: the parser reads the counts and does
  // not compare them.
  std::optional<OutputLine> unknown =
      ParseOutputLine("State:Transferring, File 2 of 1, 7 bytes of Unknown");
  ASSERT_TRUE(unknown);
  EXPECT_THAT(unknown->fields, ElementsAre("Transferring", "2", "1", "7", "Unknown"));
}

TEST(OutputLines, LinesOfNoKnownShapeAreRefused) {
  // Near misses: no space after the colon, a misspelt state, a trailing space, a total without its
  // number, and the empty line.
  for (const char* line : {"State:Queued", "State: Transfering", "Completing job ",
                           "State:Transferring, File 1 of 1, 5 bytes of bytes", ""}) {
    EXPECT_FALSE(ParseOutputLine(line)) << line;
  }
}

TEST(OutputLines, FailureLinesWithAndWithoutText) {
  std::optional<FailureLine> with =
      ParseFailureLine("Failed to add the file to the download job. Error:80070057 - Bad URL.");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->what, "Failed to add the file to the download job");
  EXPECT_EQ(with->code, "80070057");
  EXPECT_EQ(with->text, "Bad URL.");
  std::optional<FailureLine> without = ParseFailureLine("Failed to initialize COM. Error:80004005");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->text, "");
  // Seven digits instead of eight.
  EXPECT_FALSE(ParseFailureLine("Failed. Error:8000400"));
}

TEST(DownloadTranscript, SplitsPollsFromNotifications) {
  DownloadTranscript transcript;
  // The notification stands between two polls, and the error line is followed by its resume, so
  // this one transcript goes through both the splitting and the pairing.
  EXPECT_TRUE(ParseDownloadTranscript(
      Opening({"State: Connecting", "OnJobModification called, Job Description:BITS Sample Job",
               "State:Transient Error, Error Description:Reset., Error Context:Remote., "
               "Protocol:http",
               "Attempting to resume job", "State:Transferring, File 1 of 1, 5 bytes of 9 bytes",
               "Completing job"}),
      DownloadEnding::kCompleted, &transcript));
  // The state, error and progress lines count; the resume line and the closing "Completing job" do
  // not.
  ASSERT_EQ(transcript.polls.size(), 3u);
  EXPECT_EQ(transcript.polls[1].kind, LineKind::kError);
  ASSERT_EQ(transcript.notifications.size(), 1u);
}

TEST(DownloadTranscript, RefusesWhatARunMustNotWrite) {
  DownloadTranscript transcript;
  // An error line without its resume.
  EXPECT_FALSE(ParseDownloadTranscript(
      Opening(
          {"State:Error, Error Description:x, Error Context:y, Protocol:http", "Completing job"}),
      DownloadEnding::kCompleted, &transcript));
  // A notification before the callback was registered.
  EXPECT_FALSE(ParseDownloadTranscript({"Initializing BITS Manager", "Enumerating BITS jobs",
                                        "OnTransferred called, Job Description:BITS Sample Job"},
                                       DownloadEnding::kCompleted, &transcript));
  // A set-up line out of order, and a run that was to complete but did not.
  EXPECT_FALSE(ParseDownloadTranscript(
      {"Initializing BITS Manager", "Enumerating BITS jobs", "Adding file to download",
       "Creating Job with display name \"BITS Sample Job\"", "Setting notify interface",
       "Resuming job", "Completing job"},
      DownloadEnding::kCompleted, &transcript));
  // "State: Queued" is a valid poll, so only the missing "Completing job" makes this fail.
  EXPECT_FALSE(
      ParseDownloadTranscript(Opening({"State: Queued"}), DownloadEnding::kCompleted, &transcript));
  // A killed run may stop between an error line and its resume; a completed one may not.
  EXPECT_TRUE(ParseDownloadTranscript(
      Opening({"State:Error, Error Description:x, Error Context:y, Protocol:http"}),
      DownloadEnding::kKilled, &transcript));
  // Connecting is a known state but not a final one.
  EXPECT_FALSE(ParseDownloadTranscript(Opening({"State: Connecting"}), DownloadEnding::kFinalState,
                                       &transcript));
  // The same poll followed by Cancelled is accepted, which shows that only the last line decides
  // the ending.
  EXPECT_TRUE(ParseDownloadTranscript(Opening({"State: Connecting", "State: Cancelled"}),
                                      DownloadEnding::kFinalState, &transcript));
}

}  // namespace
