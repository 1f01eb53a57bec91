// Starts the service process on demand, detached from the client that needs it.
#pragma once

#include <string>
#include <vector>

#include "platform/com/hresult.h"

// Runs `executable` with `arguments` (argv[1] on) and the caller's environment as a process
// of its own: a new session with no terminal, its parent the system's (or the nearest
// subreaper), its standard streams on /dev/null, its working directory "/", default signal
// handling, no descriptor of the caller's, and the caller's environment without the proxy
// variables that carry a login (the service never keeps a client's password longer than
// that client's job). Returns once the program has been executed; never
// waits for it to run or end, and leaves no child to reap.
//
// On failure *why says what failed in words that name the executable, for the log or the
// error's text of a client that falls back to transferring by itself: the executable missing
// (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), not executable (E_ACCESSDENIED), or no process
// to be had. Safe to call from a process with threads.
HRESULT LaunchService(const std::string& executable, const std::vector<std::string>& arguments,
                      std::string* why);
