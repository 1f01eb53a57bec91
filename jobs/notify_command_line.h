// The notify command line that a job hands the service (IBackgroundCopyJob2::
// SetNotifyCmdLine): the program, and the whole command line with the program's name as its
// first word, each word quoted when it needs to be.
#pragma once

#include <string>
#include <vector>

// The words joined by blanks; a word that is empty or holds a blank, a tab, a line break, a
// quote or a backslash is put in double quotes, escaped so that the service's split (the
// platform's rules) gives it back: a quote in it gets a backslash, and a run of backslashes
// before a quote or the closing quote is doubled.
std::string JoinCommandLine(const std::vector<std::string>& words);

// The absolute path of the running program (/proc/self/exe); empty when it cannot be read.
std::string ThisProgram();
