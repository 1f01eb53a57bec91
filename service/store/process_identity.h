// Naming processes across the machine, so that a job claimed by a process that died can be
// told from one whose process is still at work.
#pragma once

#include "service/store/job_record.h"

// This process: its pid and start time. Cheap after the first call.
ProcessIdentity CurrentProcess();

// True while the process named by `identity` runs (its pid exists with the same start time).
bool IsProcessAlive(const ProcessIdentity& identity);

// The state a reader sees: a job that a dead process was transferring reads QUEUED.
BG_JOB_STATE VisibleJobState(const JobRecord& record);
