// How the service process was asked to run: its command line and the environment it reads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Seconds without work after which the service ends; for tests and supervisors that want
// another time than the default.
inline constexpr char kIdleTimeoutVariable[] = "QUILLORY_SERVICE_IDLE_SECONDS";

struct ServiceOptions {
  // In the foreground the log goes to standard error, for a supervisor that keeps it.
  bool foreground = false;
  std::chrono::milliseconds idle_timeout{30'000};
};

inline constexpr char kServiceUsage[] = "usage: quillory-service [--foreground]";

// Reads the arguments after the program's name and the idle time's variable (null when
// unset): a positive number of seconds, fractions allowed, at most a day. False, with *error
// as one line for the user, for anything else; *options is then left as it was.
bool ParseServiceOptions(const std::vector<std::string>& arguments, const char* idle_seconds,
                         ServiceOptions* options, std::string* error);
