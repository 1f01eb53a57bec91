// How the service process was asked to run: its command line and the environment it reads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Seconds without work after which the service ends; for tests and supervisors that want
// another time than the default.
inline constexpr char kIdleTimeoutVariable[] = "QUILLORY_SERVICE_IDLE_SECONDS";

// What one run of the executable does.
enum class ServiceAction {
  kServe,      // be the service
  kListQueue,  // show the user's job queue, changing nothing
  kShowVersion,
  kShowHelp,
};

struct ServiceOptions {
  ServiceAction action = ServiceAction::kServe;
  // In the foreground the log goes to standard error, for a supervisor that keeps it.
  bool foreground = false;
  // The queue as JSON, for scripts, in place of the table.
  bool json = false;
  std::chrono::milliseconds idle_timeout{30'000};
};

inline constexpr char kServiceUsage[] =
    "usage: quillory-service [--foreground]\n"
    "       quillory-service --list [--json]\n"
    "       quillory-service --version | --help";

inline constexpr char kServiceHelp[] =
    "The per-user background transfer service of Quillory. Quillory starts it when it is\n"
    "needed; it ends after 30 seconds without work.\n"
    "\n"
    "  --foreground  run in the foreground for a supervisor, logging to standard error\n"
    "  --list        show the job queue as a table (as quillory-jobs list)\n"
    "  --json        with --list: the job queue as JSON, for scripts\n"
    "  --version     show the version\n"
    "  --help        show this help\n"
    "\n"
    "See quillory-service(1).";

// Reads the arguments after the program's name and the idle time's variable (null when
// unset; read only when serving): a positive number of seconds, fractions allowed, at most a
// day. --help and --version win over the other arguments. False, with *error as one line for
// the user, for an unknown argument, --json without --list, --list with --foreground, or a
// bad idle time; *options is then left as it was.
bool ParseServiceOptions(const std::vector<std::string>& arguments, const char* idle_seconds,
                         ServiceOptions* options, std::string* error);
