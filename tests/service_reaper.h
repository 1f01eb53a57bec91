// The service processes that clients of a test start on demand. They are detached (a session
// of their own, their parent gone), so they would outlive the test that made the client;
// every test program is the subreaper of its descendants (service_reaper.cc), so each of them
// comes back to it as its child, to be found, watched as it ends and ended by its pid. Each
// test ends with every service among the program's children ended by its pid and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The live children of this process that run a service program (any build or installed
// copy of quillory-service), whatever they were asked to do.
std::vector<pid_t> ServiceChildren();

// Those of them that serve the store of `state_home` (their XDG_STATE_HOME): not a `--list`.
std::vector<pid_t> ServiceChildrenOn(const std::string& state_home);

// Ends each of ServiceChildren() by SIGKILL, by its process id, and reaps it.
void EndServiceChildren();

// Waits up to `limit` for the child `pid` to end and reaps it: its exit status, -1 when a
// signal ended it (or it is no child), -2 when it still runs.
int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit);

// Ends the child `pid` with SIGKILL and reaps it.
void KillChild(pid_t pid);
