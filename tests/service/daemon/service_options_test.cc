/*
 * Runs ParseServiceOptions over tables of argument lists and idle-time strings, where a null
 * string stands for an unset one. Each row starts from a fresh ServiceOptions and error string, so
 * nothing carries over between rows. Two tables hold input that must be accepted, with the fields
 * it must set; the third holds input that must be refused, with the text the error must contain.
 */
#include "service/daemon/service_options.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(ServiceOptions, ReadsForegroundAndTheIdleTime) {
  const struct {
    std::vector<std::string> arguments;
    const char* idle_seconds;
    bool foreground;
    milliseconds idle_timeout;
  } cases[] = {
      {{}, nullptr, false, milliseconds(30'000)},
      {{"--foreground"}, nullptr, true, milliseconds(30'000)},
      {{}, "2", false, milliseconds(2'000)},
      {{"--foreground"}, "0.25", true, milliseconds(250)},
      {{}, "86400", false, milliseconds(86'400'000)},
  };
  // The idle time is given in seconds, fractions included, and kept in milliseconds: "0.25"
  // becomes 250. Null gives 30'000. 86400 is accepted here while 86401 is refused further down, so
  // the upper limit is inclusive.
  for (const auto& given : cases) {
    SCOPED_TRACE(given.idle_seconds ? given.idle_seconds : "unset");
    ServiceOptions options;
    std::string error;
    ASSERT_TRUE(ParseServiceOptions(given.arguments, given.idle_seconds, &options, &error))
        << error;
    EXPECT_EQ(options.foreground, given.foreground);
    EXPECT_EQ(options.idle_timeout, given.idle_timeout);
  }
}

TEST(ServiceOptions, ReadsWhatToDo) {
  const struct {
    std::vector<std::string> arguments;
    ServiceAction action;
    bool json;
  } cases[] = {
      {{}, ServiceAction::kServe, false},
      {{"--list"}, ServiceAction::kListQueue, false},
      {{"--json", "--list"}, ServiceAction::kListQueue, true},
      {{"--version"}, ServiceAction::kShowVersion, false},
      {{"--help"}, ServiceAction::kShowHelp, false},
      {{"--list", "--version", "--help"}, ServiceAction::kShowHelp, false},
      {{"--stop"}, ServiceAction::kStop, false},
  };
  // The order of arguments does not matter to --json, and --help wins when --list and --version
  // are given with it.
  for (const auto& given : cases) {
    ServiceOptions options;
    std::string error;
    // Only the service itself reads its idle time: a bad one does not stop the others.
    const char* idle = given.action == ServiceAction::kServe ? nullptr : "bad";
    ASSERT_TRUE(ParseServiceOptions(given.arguments, idle, &options, &error)) << error;
    EXPECT_EQ(options.action, given.action);
    EXPECT_EQ(options.json, given.json);
  }
}

TEST(ServiceOptions, RefusesWhatItDoesNotKnow) {
  const struct {
    std::vector<std::string> arguments;
    const char* idle_seconds;
    const char* error;
  } cases[] = {
      {{"--background"}, nullptr, "unknown argument \"--background\""},
      {{"--foreground", "x"}, nullptr, "unknown argument \"x\""},
      {{"--json"}, nullptr, "--json goes with --list"},
      {{"--list", "--foreground"}, nullptr, "--list and --foreground do not go together"},
      {{"--stop", "--foreground"}, nullptr, "--stop goes alone"},
      {{"--list", "--stop"}, nullptr, "--stop goes alone"},
      {{}, "", "not \"\""},
      {{}, "0", "not \"0\""},
      {{}, "-1", "not \"-1\""},
      {{}, "abc", "not \"abc\""},
      {{}, "5s", "not \"5s\""},
      {{}, "nan", "not \"nan\""},
      {{}, "inf", "not \"inf\""},
      {{}, "86401", "not \"86401\""},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.error);
    ServiceOptions options;
    // One millisecond is neither the default nor a value asked for by a row, so a failed parse
    // that stored or reset the idle time would show.
    options.idle_timeout = milliseconds(1);
    std::string error;
    EXPECT_FALSE(ParseServiceOptions(given.arguments, given.idle_seconds, &options, &error));
    EXPECT_NE(error.find(given.error), std::string::npos) << error;
    EXPECT_EQ(options.idle_timeout, milliseconds(1));
  }
}

}  // namespace
