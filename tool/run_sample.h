// The run: from the command line to the release of the last reference.
#pragma once

#include <functional>

#include "bits/handles.h"
#include "tool/run_outcome.h"

// The program's main: checks that there are exactly two arguments (URL, local file), starts
// COM on this thread, runs the sample, stops COM, and reports the outcome
// (ReportRunOutcome). Returns the exit status.
int QuilloryMain(int argc, char* argv[]);

// The two paths a run can take once the job list is built.
struct RunPaths {
  std::function<RunOutcome(const BITS::CManager&, const char* const argv[])> download;
  std::function<void(const BITS::CManager&, const BITS::CJobList&)> listing;
};

// Connects to the manager, builds the job list and takes the download path when it has no
// entries, the listing path otherwise; then releases every job and the manager. A failure's
// outcome carries the service's text for it when the manager can give one.
// REQUIRES: COM started on this thread; argv holds the URL and the local file at 1 and 2.
RunOutcome RunSample(const char* const argv[]);
// As above, with the paths given: the frame of the run can be exercised on its own.
RunOutcome RunSample(const char* const argv[], const RunPaths& paths);
