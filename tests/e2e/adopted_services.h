// Services that runs start on demand are detached: a session of their own, their parent gone.
// A test process that is the subreaper of its descendants gets each of them back as its own
// child, so that it can find it, watch it end and end it by its pid; nothing a test started
// outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Makes this process the subreaper of its descendants for as long as one lives.
class ServiceAdoption {
 public:
  ServiceAdoption();
  ~ServiceAdoption();
  ServiceAdoption(const ServiceAdoption&) = delete;
  ServiceAdoption& operator=(const ServiceAdoption&) = delete;
};

// The live children of this process that run `program` as a service (not a `--list`) with
// XDG_STATE_HOME=`state_home`, that is on that store.
std::vector<pid_t> ServiceChildren(const std::string& program, const std::string& state_home);

// Waits up to `limit` for the child `pid` to end and reaps it: its exit status, -1 when a
// signal ended it (or it is no child), -2 when it still runs.
int WaitForChildExit(pid_t pid, std::chrono::milliseconds limit);

// Ends the child `pid` with SIGKILL and reaps it.
void KillChild(pid_t pid);
