// The shapes of Quillory's lines, for runs whose output a test reads back.
//
// Every line a run writes has one of the shapes below: the driver's own lines, the notification
// lines that can fall between them, and the one failure line on standard error. A line of no
// known shape is a fault of the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

enum class LineKind {
  // Run sequence.
  kInitializing,  // "Initializing BITS Manager"
  kEnumerating,   // "Enumerating BITS jobs"
  // Download path, set-up.
  kCreatingJob,             // Creating Job with display name "BITS Sample Job"
  kAddingFile,              // "Adding file to download"
  kSettingNotifyInterface,  // "Setting notify interface"
  kResumingJob,             // "Resuming job"
  // Download path, one per poll.
  kState,             // "State: NAME"; fields: name (or the number of a state without one)
  kProgress,          // fields: state, file number, files total, bytes transferred, bytes total or
                      // "Unknown"
  kError,             // fields: state, description, context, protocol
  kAttemptingResume,  // "Attempting to resume job", right after each error line
  kCompleting,        // "Completing job"
  // Notifications, anywhere after "Setting notify interface".
  kOnJobError,         // fields: display name, description, context, protocol
  kOnJobModification,  // fields: display name
  kOnTransferred,      // fields: display name
};

struct OutputLine {
  LineKind kind;
  std::string text;
  std::vector<std::string> fields;  // the variable parts, in the line's order
};

// The line's shape and its variable parts; nullopt when it has no known shape.
std::optional<OutputLine> ParseOutputLine(const std::string& line);

bool IsNotification(LineKind kind);

// A standard error line "WHAT. Error:XXXXXXXX - TEXT" (" - TEXT" only when the service had a
// text for the code).
struct FailureLine {
  std::string what;
  std::string code;  // 8 upper-case hexadecimal digits
  std::string text;
};
std::optional<FailureLine> ParseFailureLine(const std::string& line);

// Everything a run writes when it finds the sample job in the queue (and cancels it), and
// only that.
const std::vector<std::string>& ListingOfTheSampleJob();

// How a download run's standard output ends.
enum class DownloadEnding {
  kCompleted,   // "Completing job" is the last driver line
  kKilled,      // stopped from outside while polling: the last error line may lack its
                // "Attempting to resume job"
  kFinalState,  // ended by the loop on a "State: Cancelled" or "State: Acknowledged" line
};

// The standard output of a download run, checked and split: every line of a known shape;
// without the notifications, the run sequence's two lines and the four set-up lines in order,
// then one line per poll (an error line always followed by "Attempting to resume job"), then
// the ending's. Notification lines only after "Setting notify interface".
struct DownloadTranscript {
  std::vector<OutputLine> polls;          // the poll lines, "Attempting..." left out
  std::vector<OutputLine> notifications;  // in order
};
::testing::AssertionResult ParseDownloadTranscript(const std::vector<std::string>& lines,
                                                   DownloadEnding ending,
                                                   DownloadTranscript* transcript);
