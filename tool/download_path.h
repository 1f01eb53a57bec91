// The download path: taken when the current user has no jobs. Creates the sample job for the
// URL and local file of the command line, registers the printing callback and polls the job
// every 2.5 seconds, printing its progress, its errors (each followed by a new attempt) or its
// state, until it is transferred; then completes it, which delivers the file.
#pragma once

#include "bits/handles.h"
#include "tool/run_outcome.h"

// `manager` and `argv` (argv[1] the URL, argv[2] the local file) are borrowed from RunSample.
// Main thread, inside the apartment that main started; the callback's lines appear between
// the path's own on standard output while it waits.
//
// Succeeds once the job is completed. Fails, with the job left as the failure says:
//   kCreateJob         CreateJob failed; there is no job.
//   kUrlNotText,       the URL or the local file is not text in the code page, so it could
//   kLocalNameNotText  not reach the service unchanged; the job is cancelled.
//   kAddFile           the service refused the URL or the local name; the job is cancelled.
//   kCreateCallback,   the callback could not be created or registered; the job stays in the
//   kRegisterCallback  queue, where the next run finds and cancels it.
//   kReadJobState      the job's state could not be read; the job stays in the queue.
//   kJobCancelled,     the job reached one of these final states without this run completing
//   kJobAcknowledged   it (E_ABORT); no call can bring it back.
//   kCompleteJob       the job was transferred but could not be completed.
RunOutcome RunDownloadPath(const BITS::CManager& manager, const char* const argv[]);
