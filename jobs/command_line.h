// The command line of quillory-jobs: a subcommand and its options, git-style, parsed with
// getopt_long (`--opt=value` and `--opt value`, options anywhere before `--`, which ends
// them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/bits.h"

enum class Command {
  kNone,  // `quillory-jobs --help` or `--version` without a subcommand
  kAdd,
  kGet,
  kList,
  kShow,
  kWait,
  kSuspend,
  kResume,
  kCancel,
  kComplete,
  kPriority,
};

struct CommandLine {
  Command command = Command::kNone;
  std::string command_name;  // as typed
  bool help = false;
  bool version = false;
  std::optional<std::string> name;  // add: the display name; elsewhere: the job to select
  std::optional<std::string> description;
  std::optional<BG_JOB_PRIORITY> priority;  // add and get
  bool complete = false;                    // add, wait
  std::vector<std::string> notify;          // add: the program and its arguments
  bool all = false;                         // list
  bool json = false;                        // list, show
  bool wide = false;                        // list
  bool quiet = false;                       // get, wait
  std::optional<unsigned> timeout_seconds;  // get, wait
  std::vector<std::string> operands;
};

// Parses `argv` (argv[0] the program's name). False and `error` (one line, without the
// program's name) for a usage error: an unknown subcommand or option, a missing or bad value,
// operands that do not fit the subcommand. `--help` and `--version` succeed with no operand
// check.
bool ParseCommandLine(int argc, char* const argv[], CommandLine* line, std::string* error);

// "foreground", "high", "normal", "low".
std::optional<BG_JOB_PRIORITY> ParsePriority(const std::string& level);

// The usage text of a subcommand, or of the program for Command::kNone.
const char* UsageText(Command command);
