// The download path: taken when the current user has no jobs. Creates the sample job for the
// URL and local file of the command line, registers the printing callback and polls the job
// until it is transferred, then completes it.
#pragma once

#include "bits/handles.h"
#include "tool/run_outcome.h"

// `manager` and `argv` (argv[1] the URL, argv[2] the local file) are borrowed from RunSample.
// Main thread, inside the apartment that main started.
RunOutcome RunDownloadPath(const BITS::CManager& manager, const char* const argv[]);
