#include "service/daemon/service_options.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kMaxIdleSeconds = 24 * 60 * 60;

}  // namespace

bool ParseServiceOptions(const std::vector<std::string>& arguments, const char* idle_seconds,
                         ServiceOptions* options, std::string* error) {
  error->clear();
  ServiceOptions parsed;
  bool list = false;
  bool stop = false;
  bool help = false;
  bool version = false;
  for (const std::string& argument : arguments) {
    if (argument == "--foreground") {
      parsed.foreground = true;
    } else if (argument == "--list") {
      list = true;
    } else if (argument == "--stop") {
      stop = true;
    } else if (argument == "--json") {
      parsed.json = true;
    } else if (argument == "--help") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else {
      *error = "unknown argument \"" + argument + "\"";
      return false;
    }
  }
  if (help || version) {
    parsed.action = help ? ServiceAction::kShowHelp : ServiceAction::kShowVersion;
    *options = parsed;
    return true;
  }
  if (parsed.json && !list) {
    *error = "--json goes with --list";
    return false;
  }
  if (list && parsed.foreground) {
    *error = "--list and --foreground do not go together";
    return false;
  }
  if (stop) {
    if (list || parsed.json || parsed.foreground) {
      *error = "--stop goes alone";
      return false;
    }
    parsed.action = ServiceAction::kStop;
    *options = parsed;
    return true;
  }
  if (list) {
    parsed.action = ServiceAction::kListQueue;
    *options = parsed;
    return true;
  }
  if (idle_seconds != nullptr) {
    char* end = nullptr;
    const double seconds = std::strtod(idle_seconds, &end);
    // At least a millisecond, so that the time never rounds to "exit at once".
    if (end == idle_seconds || *end != '\0' || !std::isfinite(seconds) || seconds < 0.001 ||
        seconds > kMaxIdleSeconds) {
      *error = std::string(kIdleTimeoutVariable) + " must be a number of seconds from 0.001 to " +
               std::to_string(static_cast<int>(kMaxIdleSeconds)) + ", not \"" + idle_seconds + "\"";
      return false;
    }
    parsed.idle_timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
  }
  *options = parsed;
  return true;
}
