// Naming processes across the machine, and across machines and containers that share a
// store, so that a job claimed by a process that died can be told from one whose process is
// still at work.
//
// A process is named by a random token, made on first use. While it has claims in a store
// it holds a lock (flock) on its token's file in `transferrers/` beside the store, for the
// rest of its life: the kernel drops the lock when the process dies, however it dies, and
// whatever its pid means to the one who looks. A child made by fork is another process: it
// gets a token of its own and holds none of its parent's locks.
//
// Threads: any.
#pragma once

#include <string>

#include "service/store/job_record.h"

// This process. Cheap.
ProcessIdentity CurrentProcess();

// True while the process named by `identity` lives: this process, one that holds its lock
// file in its `store_directory`, or (for an identity of the first store format) a process
// with that pid and start time. A lock file found without a holder is removed. When it cannot
// tell (a file it may not open, say), it answers true, so that a live process's claim is
// never taken from it.
bool IsProcessAlive(const ProcessIdentity& identity);

// The state a reader sees: a job that a dead process was transferring reads QUEUED.
BG_JOB_STATE VisibleJobState(const JobRecord& record);

// For the store, before it writes a claim of this process: makes sure the process holds the
// lock of its identity in `store_directory` (the folder `transferrers/` made 0700 and refused
// as the store's folder is, the file 0600), and first clears the folder of the files that no
// process holds. S_OK at once when it holds it already.
HRESULT HoldProcessLock(const std::string& store_directory);

// The lock file of `token` in the store folder `store_directory`.
std::string ProcessLockPath(const std::string& store_directory,
                            const ProcessIdentity::Token& token);
