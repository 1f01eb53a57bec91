// The events of this process's callbacks that no move of its own raises: the changes that
// other processes (the service process above all) make to jobs with a callback here, the
// live progress of the jobs that this process transfers, and the modifications held back for
// their minimum interval. Its own thread looks at the store, started with the first callback
// registered here, so that a process that transfers nothing itself still hears of its jobs.
//
// Threads: every method may be called from any thread; `told_here` is called on the watch's
// thread and on the callers of LookNow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "service/jobs/locked_job_store.h"
#include "service/notify/notifier.h"
#include "service/store/job_record.h"

class JobWatch {
 public:
  // `told_here` says whether a job's moves are made in this process, and so tell themselves
  // (job_state_machine.h).
  JobWatch(LockedJobStore* store, Notifier* notifier, std::function<bool(const GUID&)> told_here)
      : store_(store), notifier_(notifier), told_here_(std::move(told_here)) {}
  ~JobWatch() { Stop(); }
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;

  // A callback was registered here: the watch's thread runs from now on (started on the
  // first call) and looks at once.
  void Watch();
  // Ends the watch's thread and waits for it. Idempotent; not on the watch's thread.
  void Stop();

  // Looks at job `id` now, on the calling thread, and tells what the watch's own looks have
  // not told yet, as they would tell it.
  void LookNow(const GUID& id);

  // A job transferred here has new bytes: one modification, coalesced by the notifier.
  void Progressed(const JobRecord& job) {
    notifier_->JobModified(job);
    Wake();
  }

 private:
  // What a look saw of a job, to tell the next look's changes.
  struct Seen {
    std::uint64_t modification_time = 0;
    UINT64 bytes_filled = 0;
    std::int64_t files_transferred = 0;
  };

  void Loop();
  void Wake();
  // Reads the jobs with a callback here and tells what changed since the last look, but for
  // the jobs whose moves tell themselves.
  void LookAtOthers();
  // One job's part of a look. REQUIRES: look_mutex_ held.
  void LookAtLocked(const GUID& id);

  LockedJobStore* const store_;
  Notifier* const notifier_;
  const std::function<bool(const GUID&)> told_here_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // started under mutex_

  // A look at a job and what it tells are one step, whichever thread looks.
  std::mutex look_mutex_;
  std::map<GUID, Seen, GuidLess> seen_;  // guarded by look_mutex_
  std::uint64_t seen_generation_ = 0;    // the watch's thread only
};
