// The service thread of one process: it transfers the jobs this process claimed (by Resume),
// one file of a job after another, through the transfer engines, the foreground jobs together
// and alongside one background job, background jobs of the same priority in turns of a time
// slice; it moves their states by the state machine (job_state_machine.h) only, and tells the
// watch of their live progress (job_watch.h).
//
// Threads: Start, Stop, Wake and Overlay may be called from any thread; everything else runs
// on the service thread. Engines are driven only there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/jobs/credential_book.h"
#include "service/jobs/job_state_machine.h"
#include "service/jobs/job_watch.h"
#include "service/jobs/locked_job_store.h"
#include "service/jobs/transfers.h"
#include "service/scheduling/notify_commands.h"
#include "service/store/job_record.h"
#include "service/transfer/transfer_engine.h"

class Scheduler final : public Transfers {
 public:
  // Transfers the jobs of one service (transfer_service.h), through its pieces, which must
  // outlive the scheduler: the service owns it and stops it before they go. It holds no
  // reference on the service, so that the service is never destroyed on the service thread.
  // `time_slice` is the turn of a background job among others of its priority
  // (service_limits.h). The notify command lines due are run by `commands` (none without),
  // at once after the moves to TRANSFERRED and ERROR made here.
  Scheduler(LockedJobStore* store, JobStateMachine* moves, CredentialBook* credentials,
            JobWatch* watch, std::vector<std::unique_ptr<TransferEngine>> engines,
            std::chrono::nanoseconds time_slice, std::unique_ptr<NotifyCommands> commands = {});
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Transfers (transfers.h). Stop joins the service thread and stops the commands' reaper.
  void Start() override;
  void Stop() override;
  void Wake() override;
  bool Overlay(const GUID& id, FileProgressOverlay* overlay) const override;
  bool Transferring(const GUID& id) const override;
  void NetworkChanged(bool connected) override;
  bool RunDueCommands() override;

 private:
  struct ActiveJob;
  class FileObserver;

  void Loop();
  void Synchronize();
  // Which jobs may transfer now: every foreground job, and one background job of the highest
  // priority among those that want to transfer. Jobs of that priority take turns of a time
  // slice, in the order they have waited; the others wait, and one in flight gives way.
  // Returns when (monotonic ns) the current turn ends; the largest value when no other job
  // waits for it.
  std::int64_t ChooseTurns();
  // Stops the job's transfer, its bytes saved, and leaves it QUEUED (still claimed) for its
  // next turn, which resumes after them.
  void GiveWay(ActiveJob* job);
  void Advance(ActiveJob* job);
  void StartNextFile(ActiveJob* job);
  void HandleStarted(ActiveJob* job);
  void HandleFinished(ActiveJob* job);
  // Stops the job's transfer and records the failure (job_state_machine.h); a retry is
  // allowed only for a transient one.
  void Fail(ActiveJob* job, const TransferOutcome& outcome, std::int64_t file_index);
  void Fail(ActiveJob* job, const JobFailure& failure, bool transient);
  // No route leaves the machine: the job waits, uncounted, until one does.
  void Disconnect(ActiveJob* job, std::int64_t file_index);
  // The network as the last change left it: a job in flight that needs it stops, its bytes
  // saved, when it goes; the jobs that wait after a network failure retry when it changes.
  void FollowNetwork(bool changed);
  // Saves the file's bytes so far; a failure to make them durable first is returned, and
  // nothing is saved.
  HRESULT Checkpoint(ActiveJob* job, bool force);
  // Makes the file's bytes before `filled` durable.
  HRESULT MakeDurable(ActiveJob* job, UINT64 filled);
  // The store refused a move of the job for a reason of its own: the transfer stops, its
  // saved bytes kept, and the job waits for RecordStoreRefusal.
  void StoreRefused(ActiveJob* job, HRESULT refusal, std::int64_t file_index);
  // Records the refusal as the job's failure (ERROR, naming the store and what stays on
  // disk), trying again every kRefusalRecordInterval while the store refuses that too.
  void RecordStoreRefusal(ActiveJob* job);
  // Stops the transfer in flight and saves the bytes that it leaves in the file (written out
  // as it stops), so that the file's next transfer resumes after them.
  void StopSaving(ActiveJob* job);
  void StopTransfer(ActiveJob* job);
  void Release(ActiveJob* job);
  void RunEngines(std::int64_t deadline);
  TransferEngine* EngineFor(std::string_view scheme);
  HRESULT LoadJob(const GUID& id, JobRecord* record);

  // The service's pieces that the thread works with.
  LockedJobStore& store_;
  JobStateMachine& moves_;
  CredentialBook& credentials_;
  JobWatch& watch_;
  std::vector<std::unique_ptr<TransferEngine>> engines_;
  const std::int64_t time_slice_;                   // ns
  const std::unique_ptr<NotifyCommands> commands_;  // may be null

  mutable std::mutex mutex_;  // guards everything below, and each ActiveJob's live fields
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  bool network_connected_ = true;
  bool network_changed_ = false;  // since the thread last looked
  std::map<GUID, std::unique_ptr<ActiveJob>, GuidLess> jobs_;
  std::thread thread_;

  // Service thread only.
  std::uint64_t seen_generation_ = 0;
  bool connected_ = true;       // the network as of this round
  bool turn_given_up_ = false;  // a background job's turn ended before its slice did
};
