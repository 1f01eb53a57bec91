// Waiting for a job on the service's notifications: a callback registered with the job wakes
// the wait as soon as the service tells of a move, an error or progress, and a look at the
// job's state between them keeps the display going (and hands a job nobody transfers to the
// service again, as GetState does).
#pragma once

#include <optional>
#include <string>

#include "bits/handles.h"
#include "jobs/exit_status.h"
#include "jobs/progress_display.h"

struct WaitRequest {
  bool complete = false;                    // Complete the job once it is transferred
  bool cancel_on_failure = false;           // Cancel a job that failed or timed out (get)
  bool set_notify_flags = false;            // ask for every event (a job this command made)
  std::optional<unsigned> timeout_seconds;  // give up after so long in Transient Error
  DisplayMode mode = DisplayMode::kQuiet;
  std::string label;  // the display's line start
};

struct WaitOutcome {
  ExitStatus status = kExitSuccess;
  std::string error;  // one line without the program's name; empty on success and detach
};

// Waits until the job is transferred (and completed when asked), ended or failed, or until
// SIGINT (jobs/interrupt.h), which gives kExitDetached and leaves the job as it is. A job in
// Error is a failure with the error's text; Cancelled is a failure; Acknowledged (completed by
// someone else, the service's notify command line say) is a success.
// REQUIRES: COM is initialised on this thread, whose apartment runs the callback.
WaitOutcome WaitForJob(const BITS::CManager& manager, const BITS::CJob& job,
                       const WaitRequest& request);

// "cannot download URL: TEXT" for an error row of the job, as get and wait report it.
std::string DownloadFailure(const BITS::CJob& job);
