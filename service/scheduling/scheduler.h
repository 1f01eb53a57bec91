// The service thread of one process: it transfers the jobs this process claimed (by Resume),
// one file of a job after another, through the transfer engines, and watches the store for
// changes that other processes make to them.
//
// Threads: Start, Stop, Wake and Overlay may be called from any thread; everything else runs
// on the service thread. Engines are driven only there.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/store/job_record.h"
#include "service/transfer/transfer_engine.h"

class TransferService;
struct FileProgressOverlay;

class Scheduler {
 public:
  Scheduler(TransferService* service, std::vector<std::unique_ptr<TransferEngine>> engines);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // Stops every transfer, saving its progress, and joins the thread. Idempotent. Never on
  // the service thread, which holds no reference on the service for that reason.
  void Stop();

  // A job changed in this process (claimed, suspended, cancelled, ...): the service thread
  // looks at the jobs it holds at once rather than at its next poll.
  void Wake();

  // The live progress of the file this process transfers for job `id`; false when none.
  bool Overlay(const GUID& id, FileProgressOverlay* overlay) const;

 private:
  struct ActiveJob;
  class FileObserver;

  void Loop();
  void Synchronize();
  void Advance(ActiveJob* job);
  void StartNextFile(ActiveJob* job);
  void HandleStarted(ActiveJob* job);
  void HandleFinished(ActiveJob* job);
  void Fail(ActiveJob* job, const TransferOutcome& outcome, std::int64_t file_index);
  void Checkpoint(ActiveJob* job, bool force);
  void StopTransfer(ActiveJob* job);
  void Release(ActiveJob* job);
  void RunEngines(std::int64_t deadline);
  void WatchForeignChanges();
  TransferEngine* EngineFor(std::string_view scheme);

  TransferService* const service_;
  std::vector<std::unique_ptr<TransferEngine>> engines_;

  mutable std::mutex mutex_;  // guards everything below, and each ActiveJob's live fields
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::map<GUID, std::unique_ptr<ActiveJob>, GuidLess> jobs_;
  std::thread thread_;

  // Service thread only.
  std::uint64_t seen_generation_ = 0;
  std::map<GUID, JobRecord, GuidLess> watched_;
};
