/*
 * One index moves through the command line from left to right and never goes back: the program's
 * name is read first by its own rules, then each pass of a loop gathers one argument until only
 * blanks are left. An unclosed quote runs to the end of the text and is no error.
 */
#include "service/scheduling/command_line.h"

#include <cstddef>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view command_line) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  const std::size_t end = command_line.size();
  while (at < end && IsBlank(command_line[at])) ++at;
  if (at == end) return arguments;

  // The program's name: no escapes, one quoted run or a run to the next blank.
  std::string name;
  // The closing quote ends the name even without a blank after it: `"a b"c` gives `a b` and then
  // `c`.
  if (command_line[at] == '"') {
    ++at;
    while (at < end && command_line[at] != '"') name += command_line[at++];
    if (at < end) ++at;  // the closing quote
  } else {
    while (at < end && !IsBlank(command_line[at])) name += command_line[at++];
  }
  arguments.push_back(std::move(name));

  for (;;) {
    while (at < end && IsBlank(command_line[at])) ++at;
    if (at == end) break;
    std::string argument;
    bool quoted = false;
    while (at < end && (quoted || !IsBlank(command_line[at]))) {
      const char c = command_line[at];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (at < end && command_line[at] == '\\') {
          ++backslashes;
          ++at;
        }
        // Three backslashes and a quote give `\"`. Two give one backslash and leave the quote
        // unread, so that the next pass treats it as a quote mark.
        if (at < end && command_line[at] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument += '"';
            ++at;
          }
        } else {
          argument.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && at + 1 < end && command_line[at + 1] == '"') {
          argument += '"';
          at += 2;
          continue;
        }
        quoted = !quoted;
        ++at;
        continue;
      }
      argument += c;
      ++at;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}
