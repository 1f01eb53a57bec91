// The events of this process's callbacks that no move of its own raises: the changes that
// other processes make to jobs with a callback here, the live progress of the jobs that this
// process transfers, and the modifications held back for their minimum interval. A thread
// drives it between its other work (the service thread, scheduler.h).
//
// Threads: Progressed from any thread; LookAtOthers and Flush from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "service/jobs/locked_job_store.h"
#include "service/notify/notifier.h"
#include "service/store/job_record.h"

class JobWatch {
 public:
  JobWatch(LockedJobStore* store, Notifier* notifier) : store_(store), notifier_(notifier) {}

  // Reads the jobs with a callback here, but those that `told_here` names (their moves tell
  // themselves, job_state_machine.h), and tells what changed since the last look.
  void LookAtOthers(const std::function<bool(const GUID&)>& told_here);

  // A job transferred here has new bytes: one modification, coalesced by the notifier.
  void Progressed(const JobRecord& job) { notifier_->JobModified(job); }

  // Sends the held-back modifications that are due at `now` (monotonic ns). Returns when the
  // next one is due, 0 for none.
  std::int64_t Flush(std::int64_t now) { return notifier_->Flush(now); }

 private:
  LockedJobStore* const store_;
  Notifier* const notifier_;
  std::map<GUID, JobRecord, GuidLess> seen_;  // as of the last look
};
