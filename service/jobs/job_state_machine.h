// Every move of a job's state over the store, and the event each move raises. A move is one
// write transaction: it reads the job, checks that the move is allowed from what it finds
// (whatever another process did since this one last looked), writes, and tells the
// callback (notifier.h) once the write is in.
//
// The client's moves (Resume, Suspend, Cancel, Complete) may be made by any process. The
// service thread's moves (the rest) are made only while this process holds the job's claim,
// the transferrer that Resume writes: a job that another process cancelled, completed,
// suspended or resumed (taking the claim) since is left as that process left it, and the
// move fails with BG_E_INVALID_STATE.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "service/jobs/locked_job_store.h"
#include "service/jobs/service_limits.h"
#include "service/store/job_record.h"

class Notifier;

class JobStateMachine {
 public:
  JobStateMachine(LockedJobStore* store, Notifier* notifier, ServiceLimits limits)
      : store_(store), notifier_(notifier), limits_(limits) {}

  // ---- Moves of the client, each returning what its method returns ----
  // Queues the job: claimed for this process when `claim_here`, else resumed for whichever
  // process takes it over (TakeOver; the service process, or this one when that cannot
  // run). *moved is false when nothing moved: the job is already transferring here or in
  // another live process, or TRANSFERRED with nothing new.
  HRESULT Resume(const GUID& id, bool claim_here, bool* moved);
  // S_FALSE when the job was suspended already.
  HRESULT Suspend(const GUID& id);
  // Removes the temporary files; BG_S_UNABLE_TO_DELETE_FILES when one could not be.
  HRESULT Cancel(const GUID& id);
  // Delivers the transferred files and ends the job; a failed delivery leaves the job as it
  // was, with the files delivered so far delivered, and is returned.
  HRESULT Complete(const GUID& id);

  // ---- Taking resumed work over ----
  // Claims job `id` for this process when it is resumed (QUEUED, CONNECTING, TRANSFERRING
  // or TRANSIENT_ERROR) and nobody's, or its transferring process is gone: an active job goes
  // on from its saved bytes (QUEUED), a waiting one keeps its retry time. *claimed says
  // whether it did; a job that a live process transfers is left to it.
  HRESULT TakeOver(const GUID& id, bool* claimed);
  // The same for every job of the store; *taken gets the ids claimed. *resumed says whether
  // any job is resumed, whoever transfers it. Cheap when there is nothing to take: one read
  // of who holds the resumed jobs and one probe of each holder (JobStore::
  // LoadResumedTransferrers); only the jobs to take are loaded, in one write transaction.
  HRESULT TakeOverAll(std::vector<GUID>* taken, bool* resumed);

  // ---- Moves of the service thread, over this process's claim ----
  // On success *after is the job as stored. Of a `file` they write only what its transfer
  // owns (JobStore::UpdateFileTransfer): the service thread's copy of the row is older than
  // a remote name that a client set since, which stays.
  //
  // A TRANSIENT_ERROR job whose retry delay is over: back to QUEUED.
  HRESULT Retry(const GUID& id, JobRecord* after);
  // `file` gets its temporary file and the job is CONNECTING for it.
  HRESULT Connect(const GUID& id, const FileRecord& file, JobRecord* after);
  // The source answered for `file` (its offset, size and validator set): TRANSFERRING.
  HRESULT StartFile(const GUID& id, const FileRecord& file, JobRecord* after);
  // Every byte of `file` is in its temporary file.
  HRESULT FinishFile(const GUID& id, const FileRecord& file, JobRecord* after);
  // Every file of the job is in: TRANSFERRED, and the claim is let go.
  HRESULT Transferred(const GUID& id, JobRecord* after);
  // An attempt failed: TRANSIENT_ERROR, to retry after the retry delay, while a retry is
  // `allowed` and fits the no-progress timeout; ERROR otherwise, and the claim is let go.
  // A job already waiting in TRANSIENT_ERROR fails for good.
  HRESULT Fail(const GUID& id, const JobFailure& failure, bool allowed, JobRecord* after);
  // No route leaves the machine (`failure`: BG_E_NETWORK_DISCONNECTED): an active or waiting
  // job waits in TRANSIENT_ERROR, its error count as it was, until the network is back
  // (Retry). Its retry time is the usual one, for a process that cannot watch the network.
  HRESULT Disconnect(const GUID& id, const JobFailure& failure, JobRecord* after);
  // The bytes of `file` in flight so far; `progressed` when more than the store had, which
  // ends the job's no-progress count. Looser than the claim: also for a job that nobody
  // transfers any more (suspended, failed), whose next transfer resumes after these bytes;
  // never over a file that is in, or that a later transfer put in another temporary file.
  HRESULT SaveProgress(const GUID& id, const FileRecord& file, bool progressed, JobRecord* after);
  // The job gives way to another (a higher background priority): its transfer stops and it
  // waits QUEUED, still claimed, for its turn.
  HRESULT Requeue(const GUID& id, JobRecord* after);
  // The service thread stops: the job reads QUEUED, nobody's, and goes on where any process
  // resumes it.
  HRESULT Release(const GUID& id);

 private:
  LockedJobStore* const store_;
  Notifier* const notifier_;
  const ServiceLimits limits_;
};
