#include "service/scheduling/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, SplitsAsThePlatformSplitsACommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"/bin/prog", {"/bin/prog"}},
      {"  /bin/prog   a\tb  ", {"/bin/prog", "a", "b"}},
      // The program's name: one quoted run, blanks and all, or a run to a blank; no escapes.
      {"\"/opt/my tools/prog\" x", {"/opt/my tools/prog", "x"}},
      {"\"/opt/prog\"x y", {"/opt/prog", "x", "y"}},
      {"C:\\dir\\prog \\\"", {"C:\\dir\\prog", "\""}},
      {"\"/unterminated name", {"/unterminated name"}},
      // Quoted parts and empty arguments.
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"a \"\"quoted\"\" word\"", {"p", "a \"quoted\" word"}},
      {"p \"open to the end", {"p", "open to the end"}},
      // Backslashes: plain unless before a double quote, then halved, an odd one escaping it.
      {"p a\\b \\\\server\\share", {"p", "a\\b", "\\\\server\\share"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"x\\\\\" y", {"p", "x\\", "y"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    EXPECT_EQ(SplitCommandLine(test.line), test.arguments);
  }
}

}  // namespace
