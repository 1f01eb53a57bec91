/*
 * Feeds lists of words to ParseCommandLine through two helpers: one expects success and returns
 * the parsed line, the other expects a refusal and returns the error text. The tests then check
 * which words became options, operands or the program to notify, and what a refusal tells the
 * user. All parses share one process, and getopt keeps its place in static variables, so each
 * parse has to begin afresh.
 */
#include "jobs/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses `words` as typed after the program's name.
bool Parse(std::vector<std::string> words, CommandLine* line, std::string* error) {
  // The vector is the helper's own copy, so it can take the program's name in front and hand out
  // writable pointers without touching the caller's words. The name must go in before the pointers
  // are taken, as growing the vector later would leave them dangling.
  words.insert(words.begin(), "quillory-jobs");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // As in main, a null pointer ends argv but is not counted: argc comes from `words`, not from
  // `argv`.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(words.size()), argv.data(), line, error);
}

// A failed parse is recorded but the line still comes back, since ASSERT cannot leave a function
// that returns a value. The caller's checks then run on whatever was filled in.
CommandLine Parsed(const std::vector<std::string>& words) {
  CommandLine line;
  std::string error;
  EXPECT_TRUE(Parse(words, &line, &error)) << error;
  return line;
}

std::string Refused(const std::vector<std::string>& words) {
  CommandLine line;
  std::string error;
  EXPECT_FALSE(Parse(words, &line, &error));
  return error;
}

TEST(CommandLine, AddTakesItsOptionsInEitherFormAndAnywhere) {
  // Options stand before, between and after the operands; the four operands must still come out in
  // the order typed, as they are read in pairs.
  const CommandLine line = Parsed({"add", "--name=nightly", "http://h/a", "a", "--priority", "low",
                                   "--description", "the builds", "http://h/b", "b"});
  EXPECT_EQ(line.command, Command::kAdd);
  EXPECT_EQ(line.name, "nightly");
  EXPECT_EQ(line.description, "the builds");
  EXPECT_EQ(line.priority, BG_JOB_PRIORITY_LOW);
  EXPECT_THAT(line.operands, ElementsAre("http://h/a", "a", "http://h/b", "b"));
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  const CommandLine line = Parsed({"get", "--quiet", "--", "--odd-url", "-file"});
  EXPECT_TRUE(line.quiet);
  EXPECT_THAT(line.operands, ElementsAre("--odd-url", "-file"));
}

TEST(CommandLine, NotifyTakesTheProgramsOwnOptionsUpToItsDoubleDash) {
  // The first "--" closes the program's words, so -n and --done go to /bin/echo and are not looked
  // up as options of add.
  const CommandLine line =
      Parsed({"add", "--notify", "/bin/echo", "-n", "--done", "--", "http://h/a", "a"});
  EXPECT_THAT(line.notify, ElementsAre("/bin/echo", "-n", "--done"));
  EXPECT_THAT(line.operands, ElementsAre("http://h/a", "a"));

  // Here the program has no further words: the first "--" ends its list, and the second ends add's
  // own options, which makes -u and -f operands.
  const CommandLine joined = Parsed({"add", "--notify=/bin/true", "--", "--", "-u", "-f"});
  EXPECT_THAT(joined.notify, ElementsAre("/bin/true"));
  EXPECT_THAT(joined.operands, ElementsAre("-u", "-f"));
}

TEST(CommandLine, EachCommandTakesHelpAndVersion) {
  for (const char* command : {"add", "get", "list", "show", "wait", "suspend", "resume", "cancel",
                              "complete", "priority"}) {
    // No operands are given, though get or show would refuse a line without them, so --help has to
    // win over the operand checks.
    const CommandLine help = Parsed({command, "--help"});
    EXPECT_TRUE(help.help) << command;
    EXPECT_NE(std::string(UsageText(help.command)).find(command), std::string::npos) << command;
    EXPECT_TRUE(Parsed({command, "--version"}).version) << command;
  }
  EXPECT_TRUE(Parsed({"--help"}).help);
  EXPECT_EQ(Parsed({"--help"}).command, Command::kNone);
}

TEST(CommandLine, SelectorsAndLevels) {
  const CommandLine wait = Parsed({"wait", "--complete", "ab12", "cd34", "--timeout=30"});
  EXPECT_TRUE(wait.complete);
  EXPECT_EQ(wait.timeout_seconds, 30u);
  EXPECT_THAT(wait.operands, ElementsAre("ab12", "cd34"));
  EXPECT_EQ(Parsed({"cancel", "--name", "nightly"}).name, "nightly");
  // With --name choosing the job, the one operand left is the level; without it, a single operand
  // is refused below for want of a LEVEL.
  EXPECT_THAT(Parsed({"priority", "--name", "n", "high"}).operands, ElementsAre("high"));
  EXPECT_THAT(Parsed({"list", "--json", "-w"}).operands, IsEmpty());
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  // `says` is a fragment of the message, not all of it. In the row with "-1" the word is taken as
  // the value of --timeout, so the complaint is about seconds and not about an unknown option.
  const struct {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{}, "a command is missing"},
      {{"fetch", "x"}, "unknown command \"fetch\""},
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"list", "-x"}, "unknown option -x"},
      {{"list", "--complete"}, "unknown option --complete"},  // another command's option
      {{"add", "http://h/a"}, "URL FILE pairs"},
      {{"add", "a", "b", "c"}, "URL FILE pairs"},
      {{"add", "--complete", "--notify", "/bin/true", "--", "u", "f"}, "--complete and --notify"},
      {{"add", "--notify", "/bin/true", "u", "f"}, "end with a \"--\""},
      {{"add", "--priority", "urgent", "u", "f"}, "foreground, high, normal or low"},
      {{"add", "u", "f", "--name"}, "--name needs a value"},
      {{"get", "u"}, "one URL and one FILE"},
      {{"get", "--timeout", "soon", "u", "f"}, "whole seconds"},
      {{"get", "--timeout", "-1", "u", "f"}, "whole seconds"},
      {{"list", "extra"}, "no operands"},
      {{"show"}, "one job"},
      {{"show", "ab12", "cd34"}, "one job"},
      {{"wait"}, "at least one job"},
      {{"priority", "ab12"}, "a LEVEL"},
      {{"priority", "ab12", "urgent"}, "foreground, high, normal or low"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Refused(c.words), HasSubstr(c.says)) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandLine, AParseStartsFromNothingLeftByTheOneBefore) {
  Parsed({"get", "-q", "u", "f"});
  Refused({"list", "-wx"});  // leaves getopt in the middle of a word of short options
  const CommandLine line = Parsed({"list", "--json"});
  EXPECT_TRUE(line.json);
  // The refused line had already read its w when it stopped at x, so a false here shows that
  // neither the option nor getopt's place carried over.
  EXPECT_FALSE(line.wide);
}

}  // namespace
