#include "service/scheduling/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "service/store/clocks.h"
#include "service/notify/notifier.h"
#include "service/store/process_identity.h"
#include "service/store/transfer_environment.h"
#include "service/names/remote_url.h"
#include "service/transfer/temporary_file.h"
#include "service/jobs/transfer_service.h"
#include "service/text/wide_text.h"

namespace {

// How often the thread looks for other processes' changes (a Cancel elsewhere must stop our
// transfer within a second) when nothing else wakes it.
constexpr std::int64_t kPollInterval = 100 * kNanosecondsPerMillisecond;
// Progress reaches the store at most this often: often enough that a crash loses little,
// rarely enough that a fast transfer does not write per chunk.
constexpr std::int64_t kCheckpointInterval = 250 * kNanosecondsPerMillisecond;
constexpr std::int64_t kMinimumRetryDelaySeconds = 5;

std::vector<std::string> HeaderLines(const std::optional<std::u16string>& headers) {
  std::vector<std::string> lines;
  if (!headers) return lines;
  std::string text = Utf16ToUtf8(*headers);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// When a job that is waiting after transient errors runs out of its no-progress time, in
// wall-clock ns; 0 when it is not counting (no error since its last progress).
std::int64_t NoProgressDeadline(const JobRecord& job) {
  if (job.no_progress_since == 0) return 0;
  return job.no_progress_since +
         static_cast<std::int64_t>(job.no_progress_timeout_seconds) * kNanosecondsPerSecond;
}

TransferOutcome LocalFailure(HRESULT code, std::string detail) {
  TransferOutcome outcome;
  outcome.code = code;
  outcome.context = BG_ERROR_CONTEXT_LOCAL_FILE;
  outcome.detail = std::move(detail);
  return outcome;
}

}  // namespace

struct Scheduler::ActiveJob {
  GUID id = GUID_NULL;
  JobRecord record;            // as last read from or written to the store
  std::int64_t next_file = 0;  // no file before it is left to transfer

  // The file in flight.
  bool in_flight = false;
  FileRecord file;
  TransferEngine* engine = nullptr;
  TransferEngine::TransferId transfer = 0;
  int fd = -1;
  std::unique_ptr<FileObserver> observer;

  // Events of the observer, handled after the engines' Run.
  bool started = false;
  UINT64 start_offset = 0;
  UINT64 start_total = BG_SIZE_UNKNOWN;
  std::string start_validator;
  bool finished = false;
  TransferOutcome outcome;

  // Guarded by the scheduler's mutex: read by Overlay on other threads.
  UINT64 live_filled = 0;
  UINT64 live_total = BG_SIZE_UNKNOWN;
  bool progressed = false;

  // What the store holds for the file in flight. Written under the scheduler's mutex, since
  // Overlay reads them on other threads; the service thread, their only writer, reads them
  // without it.
  UINT64 stored_filled = 0;
  UINT64 stored_total = BG_SIZE_UNKNOWN;
  std::int64_t last_checkpoint = 0;
};

class Scheduler::FileObserver final : public TransferObserver {
 public:
  FileObserver(Scheduler* scheduler, ActiveJob* job) : scheduler_(scheduler), job_(job) {}

  void OnStarted(UINT64 offset, UINT64 total, const std::string& validator) override {
    job_->started = true;
    job_->start_offset = offset;
    job_->start_total = total;
    job_->start_validator = validator;
    std::lock_guard<std::mutex> lock(scheduler_->mutex_);
    job_->live_filled = offset;
    job_->live_total = total;
  }

  void OnProgress(UINT64 filled) override {
    std::lock_guard<std::mutex> lock(scheduler_->mutex_);
    if (filled > job_->live_filled) job_->progressed = true;
    job_->live_filled = filled;
  }

  void OnFinished(const TransferOutcome& outcome, UINT64 filled) override {
    job_->finished = true;
    job_->outcome = outcome;
    std::lock_guard<std::mutex> lock(scheduler_->mutex_);
    if (filled > job_->live_filled) job_->progressed = true;
    job_->live_filled = filled;
    if (SUCCEEDED(outcome.code)) job_->live_total = filled;
  }

 private:
  Scheduler* const scheduler_;
  ActiveJob* const job_;
};

Scheduler::Scheduler(TransferService* service, std::vector<std::unique_ptr<TransferEngine>> engines)
    : service_(service), engines_(std::move(engines)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  for (auto& engine : engines_) engine->Wake();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }
  for (auto& engine : engines_) engine->Wake();
}

bool Scheduler::Overlay(const GUID& id, FileProgressOverlay* overlay) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = jobs_.find(id);
  if (found == jobs_.end() || !found->second->in_flight) return false;
  const ActiveJob& job = *found->second;
  overlay->index = job.file.index;
  overlay->stored_filled = job.stored_filled;
  overlay->stored_total = job.stored_total;
  overlay->live_filled = job.live_filled;
  overlay->live_total = job.live_total;
  return true;
}

void Scheduler::Loop() {
  for (;;) {
    bool woken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      woken = woken_;
      woken_ = false;
    }
    std::uint64_t generation = service_->Generation();
    if (woken || generation != seen_generation_) {
      seen_generation_ = generation;
      Synchronize();
      WatchForeignChanges();
    }
    std::int64_t now = MonotonicNanoseconds();
    std::int64_t deadline = now + kPollInterval;
    std::vector<ActiveJob*> jobs;
    for (auto& [id, job] : jobs_) jobs.push_back(job.get());
    for (ActiveJob* job : jobs) Advance(job);
    for (auto& [id, job] : jobs_) {
      if (job->record.state == BG_JOB_STATE_TRANSIENT_ERROR) {
        deadline = std::min(deadline, MonotonicDeadline(job->record.retry_at));
        if (std::int64_t end = NoProgressDeadline(job->record); end != 0) {
          deadline = std::min(deadline, MonotonicDeadline(end));
        }
      }
    }
    if (std::int64_t due = service_->notifier().Flush(now); due != 0) {
      deadline = std::min(deadline, due);
    }
    RunEngines(deadline);
  }
  // Transfers stop where they are; their jobs read QUEUED and go on when resumed.
  for (auto& [id, job] : jobs_) {
    if (job->in_flight) Checkpoint(job.get(), true);
    StopTransfer(job.get());
    service_->Write([&](JobStore* store) -> HRESULT {
      JobRecord stored;
      if (FAILED(store->LoadJob(id, &stored)) || stored.transferrer != CurrentProcess()) {
        return S_FALSE;
      }
      if (IsActiveState(stored.state)) stored.state = BG_JOB_STATE_QUEUED;
      stored.transferrer = ProcessIdentity();
      return store->UpdateJob(stored);
    });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
}

void Scheduler::Synchronize() {
  std::vector<JobRecord> claimed;
  HRESULT hr = service_->Read(
      [&](JobStore* store) { return store->LoadJobsClaimedBy(CurrentProcess(), &claimed); });
  if (FAILED(hr)) return;
  std::map<GUID, JobRecord, GuidLess> current;
  for (JobRecord& record : claimed) current.emplace(record.id, std::move(record));
  // Jobs let go of: suspended, cancelled, completed, or taken over.
  std::vector<GUID> released;
  for (auto& [id, job] : jobs_) {
    if (current.find(id) == current.end()) released.push_back(id);
  }
  for (const GUID& id : released) {
    ActiveJob* job = jobs_[id].get();
    JobRecord stored;
    bool final = FAILED(service_->LoadJob(id, &stored)) || IsFinalState(stored.state);
    if (job->in_flight && !final) Checkpoint(job, true);
    StopTransfer(job);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(id);
  }
  for (auto& [id, record] : current) {
    auto found = jobs_.find(id);
    if (found == jobs_.end()) {
      auto job = std::make_unique<ActiveJob>();
      job->id = id;
      job->record = record;
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.emplace(id, std::move(job));
      continue;
    }
    ActiveJob* job = found->second.get();
    // Resumed again (after a Suspend we had not seen, say): begin the file anew from what is
    // on disk.
    if (job->in_flight && record.state == BG_JOB_STATE_QUEUED) {
      Checkpoint(job, true);
      StopTransfer(job);
    }
    if (record.state == BG_JOB_STATE_QUEUED && job->record.state != BG_JOB_STATE_QUEUED) {
      job->next_file = 0;
    }
    job->record = record;
  }
}

void Scheduler::WatchForeignChanges() {
  for (const GUID& id : service_->notifier().WatchedJobs()) {
    if (jobs_.count(id) != 0) continue;
    JobRecord record;
    if (FAILED(service_->LoadJob(id, &record))) continue;
    auto [seen, first_look] = watched_.try_emplace(id, record);
    const std::uint64_t modified_before = seen->second.modification_time;
    seen->second = record;
    // A job in TRANSFERRED or ERROR is reported at every look, the first included, and
    // whatever states it passed through since the last: the notifier tells each move once,
    // however many paths report it.
    if (record.state == BG_JOB_STATE_TRANSFERRED) {
      service_->notifier().JobTransferred(record);
    } else if (record.state == BG_JOB_STATE_ERROR) {
      service_->notifier().JobFailed(record);
    } else if (IsFinalState(record.state)) {
      service_->notifier().Unregister(id);
      watched_.erase(id);
    } else if (!first_look && modified_before != record.modification_time) {
      service_->notifier().JobModified(record);
    }
  }
}

void Scheduler::Advance(ActiveJob* job) {
  bool progressed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progressed = job->progressed;
    job->progressed = false;
  }
  if (job->started) {
    job->started = false;
    HandleStarted(job);
  }
  if (progressed && job->in_flight) service_->notifier().JobModified(job->record);
  // Also without new progress: the last bytes before a stall must reach the store too, or a
  // process that dies during the stall loses them.
  Checkpoint(job, false);
  if (job->finished) {
    job->finished = false;
    HandleFinished(job);
    return;
  }
  std::int64_t now = WallClockNanoseconds();
  if (job->record.state == BG_JOB_STATE_TRANSIENT_ERROR) {
    if (std::int64_t end = NoProgressDeadline(job->record); end != 0 && now >= end) {
      TransferOutcome outcome;
      outcome.code = job->record.failure.code;
      outcome.context = job->record.failure.context;
      outcome.protocol = job->record.failure.protocol;
      outcome.detail = job->record.failure.detail;
      outcome.transient = false;
      Fail(job, outcome, job->record.failure.file_index);
      return;
    }
    if (now < job->record.retry_at) return;
    JobRecord after;
    HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
      if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
      if (after.transferrer != CurrentProcess() || after.state != BG_JOB_STATE_TRANSIENT_ERROR) {
        return BG_E_INVALID_STATE;
      }
      after.state = BG_JOB_STATE_QUEUED;
      after.modification_time = FileTimeNow();
      return store->UpdateJob(after);
    });
    if (FAILED(hr)) return;
    job->record = after;
    job->next_file = 0;
    service_->notifier().JobModified(after);
  }
  if (IsActiveState(job->record.state) && !job->in_flight) StartNextFile(job);
}

void Scheduler::StartNextFile(ActiveJob* job) {
  FileRecord file;
  for (;;) {
    HRESULT hr = service_->Read(
        [&](JobStore* store) { return store->LoadFile(job->id, job->next_file, &file); });
    if (hr == BG_E_NOT_FOUND) break;
    if (FAILED(hr)) return;  // the store is busy: try again on the next round
    if (!file.transferred) break;
    ++job->next_file;
  }
  if (file.index != job->next_file || file.transferred) {
    // Every file is in: the job is transferred.
    JobRecord after;
    HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
      if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
      if (after.transferrer != CurrentProcess() || !IsActiveState(after.state)) {
        return BG_E_INVALID_STATE;
      }
      after.state = BG_JOB_STATE_TRANSFERRED;
      after.transferrer = ProcessIdentity();
      after.completion_time = after.modification_time = FileTimeNow();
      after.no_progress_since = 0;
      return store->UpdateJob(after);
    });
    if (SUCCEEDED(hr)) service_->notifier().JobTransferred(after);
    Release(job);
    return;
  }
  std::string local_name = Utf16ToUtf8(file.local_name);
  if (HRESULT hr = CheckLocalDirectory(local_name); FAILED(hr)) {
    Fail(job,
         LocalFailure(hr == E_INVALIDARG ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : hr,
                      "The folder for " + local_name + " is missing or cannot be written to."),
         file.index);
    return;
  }
  std::string url = service_->TransferUrl(job->id, file);
  TransferEngine* engine = EngineFor(url);
  if (engine == nullptr) {
    TransferOutcome outcome;
    outcome.code = E_NOTIMPL;
    outcome.context = BG_ERROR_CONTEXT_GENERAL_TRANSPORT;
    Fail(job, outcome, file.index);
    return;
  }
  int fd = -1;
  bool created = false;
  HRESULT opened = file.temporary_name.empty()
                       ? E_FAIL
                       : OpenTemporaryFile(file.temporary_name, local_name, file.filled, &fd);
  if (FAILED(opened)) {
    // Gone (or never made): the file starts over in a new temporary file.
    std::string path;
    if (HRESULT hr = CreateTemporaryFile(local_name, &path, &fd); FAILED(hr)) {
      Fail(
          job,
          LocalFailure(hr, "No temporary file could be made in the folder for " + local_name + "."),
          file.index);
      return;
    }
    created = true;
    file.temporary_name = path;
    file.filled = 0;
    file.validator.clear();
  }
  JobRecord after;
  HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
    if (after.transferrer != CurrentProcess() || !IsActiveState(after.state)) {
      return BG_E_INVALID_STATE;
    }
    if (HRESULT update = store->UpdateFile(job->id, file); FAILED(update)) return update;
    if (after.state == BG_JOB_STATE_CONNECTING) return S_OK;
    after.state = BG_JOB_STATE_CONNECTING;
    after.modification_time = FileTimeNow();
    return store->UpdateJob(after);
  });
  if (FAILED(hr)) {
    close(fd);
    if (created) RemoveTemporaryFile(file.temporary_name, local_name);
    return;
  }
  job->record = after;
  service_->notifier().JobModified(after);

  TransferRequest request;
  request.url = url;
  request.local_name = local_name;
  request.fd = fd;
  request.resume_offset = file.filled;
  request.validator = file.validator;
  request.headers = HeaderLines(after.custom_headers);
  request.proxy_usage = after.proxy_usage;
  if (after.proxy_list) request.proxy_list = Utf16ToUtf8(*after.proxy_list);
  if (after.proxy_bypass_list) request.proxy_bypass_list = Utf16ToUtf8(*after.proxy_bypass_list);
  request.environment = TransferEnvironmentOf(after);

  job->observer = std::make_unique<FileObserver>(this, job);
  job->engine = engine;
  job->fd = fd;
  job->file = file;
  job->started = job->finished = false;
  job->last_checkpoint = MonotonicNanoseconds();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->stored_filled = file.filled;
    job->stored_total = file.bytes_total;
    job->live_filled = file.filled;
    job->live_total = file.bytes_total;
    job->progressed = false;
    job->in_flight = true;
  }
  job->transfer = engine->Start(request, job->observer.get());
}

void Scheduler::HandleStarted(ActiveJob* job) {
  job->file.validator = job->start_validator;
  JobRecord after;
  HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
    if (after.transferrer != CurrentProcess() || !IsActiveState(after.state)) {
      return BG_E_INVALID_STATE;
    }
    FileRecord file = job->file;
    file.filled = job->start_offset;
    file.bytes_total = job->start_total;
    if (HRESULT update = store->UpdateFile(job->id, file); FAILED(update)) return update;
    after.state = BG_JOB_STATE_TRANSFERRING;
    after.modification_time = FileTimeNow();
    return store->UpdateJob(after);
  });
  if (FAILED(hr)) return;
  job->file.filled = job->start_offset;
  job->file.bytes_total = job->start_total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->stored_filled = job->start_offset;
    job->stored_total = job->start_total;
  }
  job->record = after;
  service_->notifier().JobModified(after);
}

void Scheduler::HandleFinished(ActiveJob* job) {
  TransferOutcome outcome = job->outcome;
  std::int64_t index = job->file.index;
  if (FAILED(outcome.code)) {
    Checkpoint(job, true);
    StopTransfer(job);
    Fail(job, outcome, index);
    return;
  }
  UINT64 filled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filled = job->live_filled;
  }
  FileRecord file = job->file;
  StopTransfer(job);
  file.filled = filled;
  file.bytes_total = filled;
  file.transferred = true;
  JobRecord after;
  HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
    if (after.transferrer != CurrentProcess() || !IsActiveState(after.state)) {
      return BG_E_INVALID_STATE;
    }
    if (after.no_progress_since != 0) {
      after.no_progress_since = 0;
      if (HRESULT update = store->UpdateJob(after); FAILED(update)) return update;
    }
    return store->UpdateFile(job->id, file);
  });
  if (FAILED(hr)) return;
  job->record = after;
  ++job->next_file;
  service_->notifier().FileTransferred(after, index);
  StartNextFile(job);
}

void Scheduler::Fail(ActiveJob* job, const TransferOutcome& outcome, std::int64_t file_index) {
  StopTransfer(job);
  std::int64_t now = WallClockNanoseconds();
  JobRecord after;
  HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
    if (after.transferrer != CurrentProcess() ||
        (!IsActiveState(after.state) && after.state != BG_JOB_STATE_TRANSIENT_ERROR)) {
      return BG_E_INVALID_STATE;
    }
    bool was_waiting = after.state == BG_JOB_STATE_TRANSIENT_ERROR;
    if (!was_waiting) ++after.error_count;
    after.failure = {outcome.code, outcome.context, file_index, outcome.protocol, outcome.detail};
    std::int64_t timeout =
        static_cast<std::int64_t>(after.no_progress_timeout_seconds) * kNanosecondsPerSecond;
    std::int64_t delay =
        std::max<std::int64_t>(after.retry_delay_seconds, kMinimumRetryDelaySeconds) *
        kNanosecondsPerSecond;
    if (after.no_progress_since == 0) after.no_progress_since = now;
    bool retry = outcome.transient && !was_waiting && timeout > 0 && delay <= timeout &&
                 now - after.no_progress_since < timeout;
    if (retry) {
      after.state = BG_JOB_STATE_TRANSIENT_ERROR;
      after.retry_at = now + delay;
    } else {
      after.state = BG_JOB_STATE_ERROR;
      after.transferrer = ProcessIdentity();
      after.retry_at = 0;
    }
    after.modification_time = FileTimeNow();
    return store->UpdateJob(after);
  });
  if (FAILED(hr)) return;
  job->record = after;
  if (after.state == BG_JOB_STATE_ERROR) {
    service_->notifier().JobFailed(after);
    Release(job);
  } else {
    service_->notifier().JobModified(after);
  }
}

void Scheduler::Checkpoint(ActiveJob* job, bool force) {
  if (!job->in_flight) return;
  std::int64_t now = MonotonicNanoseconds();
  if (!force && now - job->last_checkpoint < kCheckpointInterval) return;
  UINT64 filled, total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filled = job->live_filled;
    total = job->live_total;
  }
  if (filled == job->stored_filled && total == job->stored_total &&
      job->record.no_progress_since == 0) {
    return;
  }
  job->last_checkpoint = now;
  FileRecord file = job->file;
  file.filled = filled;
  file.bytes_total = total;
  JobRecord after;
  HRESULT hr = service_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(job->id, &after); FAILED(load)) return load;
    // A job nobody transfers may still take our bytes; one another process took over may not.
    if (!after.transferrer.empty() && after.transferrer != CurrentProcess()) {
      return BG_E_INVALID_STATE;
    }
    if (IsFinalState(after.state)) return BG_E_INVALID_STATE;
    if (filled > job->stored_filled && after.no_progress_since != 0) {
      after.no_progress_since = 0;
      if (HRESULT update = store->UpdateJob(after); FAILED(update)) return update;
    }
    return store->UpdateFile(job->id, file);
  });
  if (FAILED(hr)) return;
  job->record.no_progress_since = after.no_progress_since;
  std::lock_guard<std::mutex> lock(mutex_);
  job->stored_filled = filled;
  job->stored_total = total;
}

void Scheduler::StopTransfer(ActiveJob* job) {
  if (!job->in_flight) return;
  job->engine->Stop(job->transfer);
  close(job->fd);
  job->fd = -1;
  job->engine = nullptr;
  job->started = job->finished = false;
  std::lock_guard<std::mutex> lock(mutex_);
  job->in_flight = false;
}

void Scheduler::Release(ActiveJob* job) {
  StopTransfer(job);
  GUID id = job->id;
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(id);
}

void Scheduler::RunEngines(std::int64_t deadline) {
  std::vector<TransferEngine*> busy;
  for (auto& engine : engines_) {
    if (engine->Busy()) busy.push_back(engine.get());
  }
  std::int64_t now = MonotonicNanoseconds();
  auto wait = std::chrono::milliseconds(
      std::max<std::int64_t>(0, (deadline - now) / kNanosecondsPerMillisecond));
  if (busy.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return woken_ || stopping_; });
    return;
  }
  // With several engines at work none may sleep: each gets a turn without waiting.
  if (busy.size() > 1) wait = std::chrono::milliseconds(0);
  for (TransferEngine* engine : busy) engine->Run(wait);
}

TransferEngine* Scheduler::EngineFor(const std::string& url) {
  RemoteUrl parsed;
  if (FAILED(ParseRemoteUrl(url, &parsed))) return nullptr;
  for (auto& engine : engines_) {
    if (engine->Handles(parsed.scheme)) return engine.get();
  }
  return nullptr;
}
