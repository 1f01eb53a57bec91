// The client's transfer settings and the variables its job's notify program runs with, taken
// from its environment when it resumes a job and kept with the job (client_environment.h), so
// that whichever process transfers the job does so as the client would have.
//
// A proxy's password is a secret: the store keeps the proxy variables without their login.
// The process that captured them keeps the whole values in memory, for the job's transfers
// made there; a process that has only the store goes to the proxy without a login, as a job
// whose URL held credentials goes without them (remote_url.h).
//
// Threads: any.
#pragma once

#include "service/store/job_record.h"

// What this process's environment holds of kTransferVariables, and of kProgramVariables for a
// job with a notify program (`with_program`; the others' rows stay small), for the store:
// proxies without their login (remote_url.h). The whole values are remembered for job `id` in
// this process, in place of what was remembered for it before.
ClientEnvironment CaptureTransferEnvironment(const GUID& id, bool with_program);

// The settings a transfer of `job` uses: the whole values this process captured for it when
// the store still holds what it captured, else the store's.
ClientEnvironment TransferEnvironmentOf(const JobRecord& job);

// Lets go of what this process remembers for job `id` (the job has ended).
void ForgetTransferEnvironment(const GUID& id);
