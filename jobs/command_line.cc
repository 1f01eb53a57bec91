#include "jobs/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum Option : int {
  kHelp = 'h',
  kQuiet = 'q',
  kWide = 'w',
  kVersion = 0x100,
  kName,
  kDescription,
  kPriority,
  kComplete,
  kAll,
  kJson,
  kTimeout,
};

struct KnownOption {
  const char* name;
  int has_arg;
  Option value;
};

constexpr KnownOption kOptions[] = {
    {"help", no_argument, kHelp},
    {"version", no_argument, kVersion},
    {"name", required_argument, kName},
    {"description", required_argument, kDescription},
    {"priority", required_argument, kPriority},
    {"complete", no_argument, kComplete},
    {"all", no_argument, kAll},
    {"json", no_argument, kJson},
    {"wide", no_argument, kWide},
    {"quiet", no_argument, kQuiet},
    {"timeout", required_argument, kTimeout},
};

struct KnownCommand {
  const char* name;
  Command command;
  std::initializer_list<Option> options;  // besides --help and --version
};

const KnownCommand kCommands[] = {
    {"add", Command::kAdd, {kName, kDescription, kPriority, kComplete}},
    {"get", Command::kGet, {kName, kDescription, kPriority, kQuiet, kTimeout}},
    {"list", Command::kList, {kAll, kJson, kWide}},
    {"show", Command::kShow, {kName, kJson}},
    {"wait", Command::kWait, {kName, kComplete, kQuiet, kTimeout}},
    {"suspend", Command::kSuspend, {kName}},
    {"resume", Command::kResume, {kName}},
    {"cancel", Command::kCancel, {kName}},
    {"complete", Command::kComplete, {kName}},
    {"priority", Command::kPriority, {kName}},
};

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// `add --notify PROGRAM [ARG...] --`: taken out before getopt sees the command line, since
// the program's own arguments may look like options. The first "--" that no --notify
// opened ends the options as usual.
bool TakeNotify(std::vector<char*>& arguments, CommandLine* line, std::string* error) {
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    if (argument == "--") return true;
    std::size_t end = at + 1;
    if (argument.starts_with("--notify=")) {
      line->notify.assign({std::string(argument.substr(9))});
    } else if (argument == "--notify") {
      if (end >= arguments.size()) return Fail(error, "--notify needs a program");
      line->notify.assign({arguments[end]});
      ++end;
    } else {
      continue;
    }
    if (line->notify.front().empty()) return Fail(error, "--notify needs a program");
    while (end < arguments.size() && std::string_view(arguments[end]) != "--") {
      line->notify.push_back(arguments[end++]);
    }
    if (end >= arguments.size()) {
      return Fail(error, "the arguments of --notify end with a \"--\" of their own");
    }
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                    arguments.begin() + static_cast<std::ptrdiff_t>(end + 1));
    --at;
  }
  return true;
}

bool ParseSeconds(const char* text, unsigned* seconds) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 100u * 365 * 24 * 3600) return false;
  *seconds = static_cast<unsigned>(value);
  return true;
}

bool ApplyOption(int option, const char* value, CommandLine* line, std::string* error) {
  switch (option) {
    case kHelp:
      line->help = true;
      break;
    case kVersion:
      line->version = true;
      break;
    case kName:
      line->name = value;
      break;
    case kDescription:
      line->description = value;
      break;
    case kPriority:
      line->priority = ParsePriority(value);
      if (!line->priority) {
        return Fail(error, std::string("--priority is foreground, high, normal or low, not \"") +
                               value + "\"");
      }
      break;
    case kComplete:
      line->complete = true;
      break;
    case kAll:
      line->all = true;
      break;
    case kJson:
      line->json = true;
      break;
    case kWide:
      line->wide = true;
      break;
    case kQuiet:
      line->quiet = true;
      break;
    case kTimeout: {
      unsigned seconds = 0;
      if (!ParseSeconds(value, &seconds)) {
        return Fail(error, std::string("--timeout takes whole seconds, not \"") + value + "\"");
      }
      line->timeout_seconds = seconds;
      break;
    }
  }
  return true;
}

bool ParseOptions(const KnownCommand* chosen, std::vector<char*>& arguments, CommandLine* line,
                  std::string* error) {
  std::vector<option> long_options;
  std::string short_options = ":h";
  const auto allow = [&](Option value) {
    for (const KnownOption& known : kOptions) {
      if (known.value != value) continue;
      long_options.push_back({known.name, known.has_arg, nullptr, known.value});
      if (value == kQuiet || value == kWide) short_options += static_cast<char>(value);
    }
  };
  allow(kHelp);
  allow(kVersion);
  if (chosen != nullptr) {
    for (Option value : chosen->options) allow(value);
  }
  long_options.push_back({nullptr, 0, nullptr, 0});
  const std::string where = chosen != nullptr ? std::string(" of ") + chosen->name : "";

  arguments.push_back(nullptr);
  const int count = static_cast<int>(arguments.size() - 1);
  opterr = 0;
  optind = 0;  // GNU getopt starts over, permutation state included
  for (;;) {
    int index = -1;
    const int option =
        getopt_long(count, arguments.data(), short_options.c_str(), long_options.data(), &index);
    if (option == -1) break;
    const char* typed = arguments[optind - 1];
    if (option == '?') {
      if (optopt != 0 && optopt < 0x100) {
        return Fail(error, std::string("unknown option -") + static_cast<char>(optopt) + where);
      }
      return Fail(error, std::string("unknown option ") + typed + where);
    }
    if (option == ':') return Fail(error, std::string(typed) + " needs a value");
    if (!ApplyOption(option, optarg, line, error)) return false;
  }
  for (int at = optind; at < count; ++at) line->operands.push_back(arguments[at]);
  arguments.pop_back();
  return true;
}

bool CheckOperands(const CommandLine& line, std::string* error) {
  const std::size_t count = line.operands.size();
  const std::string name = line.command_name;
  switch (line.command) {
    case Command::kNone:
      return true;
    case Command::kAdd:
      if (count < 2 || count % 2 != 0) return Fail(error, "add takes URL FILE pairs");
      if (line.complete && !line.notify.empty()) {
        return Fail(error, "--complete and --notify both set the notify command line");
      }
      return true;
    case Command::kGet:
      if (count != 2) return Fail(error, "get takes one URL and one FILE");
      return true;
    case Command::kList:
      if (count != 0) return Fail(error, "list takes no operands");
      return true;
    case Command::kShow:
      if (count + (line.name ? 1 : 0) != 1) return Fail(error, "show takes one job");
      return true;
    case Command::kPriority:
      if (count != (line.name ? 1u : 2u)) return Fail(error, "priority takes one job and a LEVEL");
      if (!ParsePriority(line.operands.back())) {
        return Fail(error, "the priority is foreground, high, normal or low, not \"" +
                               line.operands.back() + "\"");
      }
      return true;
    default:
      if (count == 0 && !line.name) return Fail(error, name + " takes at least one job");
      return true;
  }
}

}  // namespace

std::optional<BG_JOB_PRIORITY> ParsePriority(const std::string& level) {
  if (level == "foreground") return BG_JOB_PRIORITY_FOREGROUND;
  if (level == "high") return BG_JOB_PRIORITY_HIGH;
  if (level == "normal") return BG_JOB_PRIORITY_NORMAL;
  if (level == "low") return BG_JOB_PRIORITY_LOW;
  return std::nullopt;
}

bool ParseCommandLine(int argc, char* const argv[], CommandLine* line, std::string* error) {
  *line = CommandLine{};
  std::vector<char*> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.push_back(const_cast<char*>("quillory-jobs"));
  const KnownCommand* chosen = nullptr;
  // The subcommand is the first argument that is not an option: only --help and --version
  // go before it.
  std::size_t at = 1;
  while (at < arguments.size() && arguments[at][0] == '-' && std::strcmp(arguments[at], "--")) {
    ++at;
  }
  if (at < arguments.size() && std::strcmp(arguments[at], "--") != 0) {
    for (const KnownCommand& known : kCommands) {
      if (known.name == std::string_view(arguments[at])) chosen = &known;
    }
    if (chosen == nullptr) {
      return Fail(error, std::string("unknown command \"") + arguments[at] +
                             "\" (add, get, list, show, wait, suspend, resume, cancel, "
                             "complete, priority)");
    }
    line->command = chosen->command;
    line->command_name = chosen->name;
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(at));
    if (chosen->command == Command::kAdd && !TakeNotify(arguments, line, error)) return false;
  }
  if (!ParseOptions(chosen, arguments, line, error)) return false;
  if (line->help || line->version) return true;
  if (chosen == nullptr) return Fail(error, "a command is missing");
  return CheckOperands(*line, error);
}
