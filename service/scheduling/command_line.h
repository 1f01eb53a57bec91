// The argument vector of a notify command line (SetNotifyCmdLine): its parameters hold the
// whole command line, the program's name first, split by the rules of the platform the
// interfaces come from, so that a command line written for it means the same here.
//
// - Blanks (space, tab) outside quotes separate the arguments; blanks before the first and
//   after the last are none.
// - The first argument, the program's name, ends at the first blank; one that begins with a
//   double quote runs to the next double quote instead, blanks and all. Its backslashes are
//   plain characters.
// - In the arguments after it, a double quote begins or ends a quoted part, in which blanks
//   are plain characters; in a quoted part, two double quotes give one and the part goes on.
//   Backslashes are plain characters unless they come before a double quote: then each pair
//   gives one backslash, and an odd one left over makes the double quote a plain character.
//   A quoted part with nothing in it (`""`) is an empty argument.
//
// Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The arguments of `command_line` (UTF-8); none when it is empty or blank.
std::vector<std::string> SplitCommandLine(std::string_view command_line);
