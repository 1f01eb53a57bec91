// A store as a process leaves it when it is killed in the middle of its first change: the
// file, and SQLite's journal of the change that nobody has undone yet.
#pragma once

#include <string>

// Puts such a store file at `path` (absent until now) and its journal beside it, mode 0600;
// the change it undoes began on an empty file. False when it cannot be made.
bool LeaveUnfinishedChange(const std::string& path);
