// The service processes that clients of a test started on demand: every test program is the
// subreaper of its descendants, so they are its children (service_reaper.cc), and each test
// ends with them ended.
#pragma once

#include <sys/types.h>

#include <vector>

// The children of this process that run the service's program.
std::vector<pid_t> ServiceChildren();

// Ends each of them by SIGKILL, by its process id, and reaps it.
void EndServiceChildren();
