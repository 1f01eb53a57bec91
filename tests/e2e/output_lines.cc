/*
 * Turns the text a run wrote into typed lines and checks that they come in an allowed order. Each
 * line is matched against a table of patterns, which yields its kind and its variable parts. The
 * transcript check first sets the notifications aside, because they may fall between the other
 * lines, and then walks what is left: the fixed opening, the polls and the ending. Failure lines
 * and the listing do not go through the table; they have a pattern and a fixed list of their own.
 */
#include "tests/e2e/output_lines.h"

#include <regex>

namespace {

struct Shape {
  LineKind kind;
  std::regex pattern;
};

// The table is built on the first call and kept, since compiling the patterns for each line would
// be slow.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = [] {
    // The last alternative takes a bare number, negative ones included, for a state that has no
    // name.
    const std::string state_name =
        "(Queued|Connecting|Transferring|Suspended|Error|Transient Error|Transferred|"
        "Acknowledged|Cancelled|-?[0-9]+)";
    const std::string number = "([0-9]+)";
    // The order of the groups in a pattern is the order of the fields handed out, so moving a
    // group changes what callers find at an index. Where a pattern has several free-text groups
    // they are greedy: a separator that also occurs inside a text splits the line at its last
    // occurrence.
    return std::vector<Shape>{
        {LineKind::kInitializing, std::regex("Initializing BITS Manager")},
        {LineKind::kEnumerating, std::regex("Enumerating BITS jobs")},
        {LineKind::kCreatingJob, std::regex("Creating Job with display name \"BITS Sample Job\"")},
        {LineKind::kAddingFile, std::regex("Adding file to download")},
        {LineKind::kSettingNotifyInterface, std::regex("Setting notify interface")},
        {LineKind::kResumingJob, std::regex("Resuming job")},
        {LineKind::kState, std::regex("State: " + state_name)},
        {LineKind::kProgress,
         std::regex("State:(Transferring), File " + number + " of " + number + ", " + number +
                    " bytes of (?:" + number + " bytes|(Unknown))")},
        {LineKind::kError,
         std::regex("State:(Error|Transient Error), Error Description:(.*), Error Context:(.*), "
                    "Protocol:(.*)")},
        {LineKind::kAttemptingResume, std::regex("Attempting to resume job")},
        {LineKind::kCompleting, std::regex("Completing job")},
        {LineKind::kOnJobError,
         std::regex("OnJobError called, Description:(.*), Error Description:(.*), Error "
                    "Context:(.*), Protocol:(.*)")},
        {LineKind::kOnJobModification,
         std::regex("OnJobModification called, Job Description:(.*)")},
        {LineKind::kOnTransferred, std::regex("OnTransferred called, Job Description:(.*)")},
    };
  }();
  return shapes;
}

}  // namespace

std::optional<OutputLine> ParseOutputLine(const std::string& line) {
  for (const Shape& shape : Shapes()) {
    std::smatch match;
    // The whole line has to match, so a trailing space or a missing word makes it unknown.
    if (!std::regex_match(line, match, shape.pattern)) continue;
    OutputLine parsed{shape.kind, line, {}};
    for (std::size_t group = 1; group < match.size(); ++group) {
      // The progress line's total is one of two alternatives; only the one that matched counts.
      if (match[group].matched || shape.kind != LineKind::kProgress) {
        parsed.fields.push_back(match[group].str());
      }
    }
    return parsed;
  }
  return std::nullopt;
}

bool IsNotification(LineKind kind) {
  return kind == LineKind::kOnJobError || kind == LineKind::kOnJobModification ||
         kind == LineKind::kOnTransferred;
}

std::optional<FailureLine> ParseFailureLine(const std::string& line) {
  // The full stop before " Error:" is not part of the first group. When the optional text is
  // absent its group is unmatched and its string is empty.
  static const std::regex pattern("(.+)\\. Error:([0-9A-F]{8})(?: - (.+))?");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return std::nullopt;
  return FailureLine{match[1].str(), match[2].str(), match[3].str()};
}

::testing::AssertionResult ParseDownloadTranscript(const std::vector<std::string>& lines,
                                                   DownloadEnding ending,
                                                   DownloadTranscript* transcript) {
  static const LineKind kOpening[] = {LineKind::kInitializing,
                                      LineKind::kEnumerating,
                                      LineKind::kCreatingJob,
                                      LineKind::kAddingFile,
                                      LineKind::kSettingNotifyInterface,
                                      LineKind::kResumingJob};
  *transcript = {};
  std::vector<OutputLine> driver;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::optional<OutputLine> line = ParseOutputLine(lines[index]);
    if (!line) {
      return ::testing::AssertionFailure()
             << "line " << index << " has no known shape: \"" << lines[index] << "\"";
    }
    if (!IsNotification(line->kind)) {
      driver.push_back(*line);
      continue;
    }
    // Five driver lines are the opening up to and including "Setting notify interface", the
    // earliest point at which a notification is accepted. That those five are the right ones is
    // checked further down.
    if (driver.size() < 5) {
      return ::testing::AssertionFailure()
             << "notification before the callback was registered: \"" << lines[index] << "\"";
    }
    transcript->notifications.push_back(*line);
  }
  // This comes before the loop below and the calls to back(), which need at least six entries.
  if (driver.size() < std::size(kOpening)) {
    return ::testing::AssertionFailure() << "only " << driver.size() << " driver lines";
  }
  for (std::size_t index = 0; index < std::size(kOpening); ++index) {
    if (driver[index].kind != kOpening[index]) {
      return ::testing::AssertionFailure()
             << "driver line " << index << " out of order: \"" << driver[index].text << "\"";
    }
  }
  // One past the last poll line. A completed run's closing line is checked here and left out, so
  // the loop below treats any other "Completing job" as misplaced.
  std::size_t end = driver.size();
  if (ending == DownloadEnding::kCompleted) {
    if (driver.back().kind != LineKind::kCompleting) {
      return ::testing::AssertionFailure() << "does not end in \"Completing job\"";
    }
    --end;
  }
  for (std::size_t index = std::size(kOpening); index < end; ++index) {
    const OutputLine& line = driver[index];
    switch (line.kind) {
      case LineKind::kState:
      case LineKind::kProgress:
        transcript->polls.push_back(line);
        break;
      case LineKind::kError: {
        transcript->polls.push_back(line);
        const bool last = index + 1 == end;
        // The kill may have come between the two lines, so an error line at the very end is
        // accepted.
        if (last && ending == DownloadEnding::kKilled) break;
        if (last || driver[index + 1].kind != LineKind::kAttemptingResume) {
          return ::testing::AssertionFailure()
                 << "error line without \"Attempting to resume job\": \"" << line.text << "\"";
        }
        // Steps over the "Attempting to resume job" line just checked, which keeps it out of the
        // polls.
        ++index;
        break;
      }
      // Also reached by a resume line with no error before it and by an opening line that comes a
      // second time.
      default:
        return ::testing::AssertionFailure()
               << "driver line " << index << " out of place: \"" << line.text << "\"";
    }
  }
  if (ending == DownloadEnding::kFinalState) {
    const OutputLine& last = driver.back();
    // A state line has exactly one field, so once the kind is checked the index is valid. A run
    // with nothing after its opening fails on the kind, its last line being "Resuming job".
    if (last.kind != LineKind::kState ||
        (last.fields[0] != "Cancelled" && last.fields[0] != "Acknowledged")) {
      return ::testing::AssertionFailure()
             << "does not end in a final state: \"" << last.text << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

const std::vector<std::string>& ListingOfTheSampleJob() {
  static const std::vector<std::string> lines = {
      "Initializing BITS Manager",
      "Enumerating BITS jobs",
      "Enumerating Jobs",
      "Description: ",
      "Display Name: BITS Sample Job",
      "Cancelling Job as its Display name is \"BITS Sample Job\"",
  };
  return lines;
}
