#include "service/scheduling/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "service/files/temporary_file.h"
#include "service/names/custom_headers.h"
#include "service/names/remote_url.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/transfer_environment.h"
#include "service/text/secret_text.h"
#include "service/text/system_errors.h"
#include "service/text/wide_text.h"

namespace {

// How often the thread looks for other processes' changes (a Cancel elsewhere must stop our
// transfer within a second) when nothing else wakes it.
constexpr std::int64_t kPollInterval = 100 * kNanosecondsPerMillisecond;
// Progress reaches the store at most this often: often enough that a crash loses little,
// rarely enough that a fast transfer does not write per chunk.
constexpr std::int64_t kCheckpointInterval = 250 * kNanosecondsPerMillisecond;
// How often a refusal of the store is offered to it again as the job's failure.
constexpr std::int64_t kRefusalRecordInterval = kNanosecondsPerSecond;

// A move that failed for the store's own reason, not because the job is no longer this
// process's to move (taken over, suspended, cancelled, completed, purged).
bool IsStoreRefusal(HRESULT hr) {
  return FAILED(hr) && hr != BG_E_INVALID_STATE && hr != BG_E_NOT_FOUND;
}

// Whether a transfer from `url` needs a route out of the machine: not a file, nor a host on
// loopback. A name is taken as needing one, whatever it resolves to.
bool NeedsNetwork(const RemoteUrl& url) {
  if (url.scheme == "file") return false;
  const std::string& host = url.host;
  return !(host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0);
}

// A failure that a new route may mend: the network went, or the transport failed on the way.
bool NetworkFailure(const JobFailure& failure) {
  return failure.code == BG_E_NETWORK_DISCONNECTED ||
         failure.context == BG_ERROR_CONTEXT_GENERAL_TRANSPORT;
}

// A temporary file's data that could not be made durable: what came since the last count
// saved may not be on disk, and only someone fixing the disk helps.
TransferOutcome DurabilityFailure(HRESULT code, const FileRecord& file) {
  return LocalFileFailure(code, "The data received for " + Utf16ToUtf8(file.local_name) +
                                    " could not be written to disk.");
}

// When a job that is waiting after transient errors runs out of its no-progress time, in
// wall-clock ns; 0 when it is not counting (no error since its last progress).
std::int64_t NoProgressDeadline(const JobRecord& job) {
  if (job.no_progress_since == 0) return 0;
  return job.no_progress_since +
         static_cast<std::int64_t>(job.no_progress_timeout_seconds) * kNanosecondsPerSecond;
}

}  // namespace

// A job that this process claimed, as the service thread holds it between rounds.
struct Scheduler::ActiveJob {
  GUID id = GUID_NULL;
  JobRecord record;            // as last read from or written to the store
  std::int64_t next_file = 0;  // no file before it is left to transfer
  bool waits_turn = false;     // another job transfers in its place (ChooseTurns)
  // Its place among the background jobs that want to transfer (ChooseTurns), in monotonic ns:
  // when its turn began, 0 while it holds none; since when it has waited in line, 0 while it
  // is not in the line (foreground, or not active).
  std::int64_t turn_began = 0;
  std::int64_t in_line_since = 0;

  // The file in flight.
  bool in_flight = false;
  FileRecord file;
  TransferEngine* engine = nullptr;
  TransferEngine::TransferId transfer = 0;
  int fd = -1;
  std::unique_ptr<FileObserver> observer;

  // Events of the observer, handled after the engines' Run: callbacks come from inside an
  // engine's step, where writing the store (and waiting on its lock) would stall every
  // other transfer of the engine.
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
  // The file's bytes before this are on disk for certain (flushed, or there when the file was
  // opened): the store may count up to here and no further.
  UINT64 durable_filled = 0;

  // When the next file may try its temporary file again (monotonic ns), while the transfer
  // before, in another process, still has it open.
  std::int64_t open_again_at = 0;

  // A move the store refused (full, failing, read-only, busy past its timeout): the transfer
  // stopped, and the refusal is recorded as the job's failure once the store takes a write;
  // S_OK while none is pending.
  HRESULT store_refusal = S_OK;
  std::int64_t store_refusal_file = -1;
  std::int64_t next_refusal_record = 0;  // monotonic ns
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

Scheduler::Scheduler(LockedJobStore* store, JobStateMachine* moves, CredentialBook* credentials,
                     JobWatch* watch, std::vector<std::unique_ptr<TransferEngine>> engines,
                     std::chrono::nanoseconds time_slice, std::unique_ptr<NotifyCommands> commands)
    : store_(*store),
      moves_(*moves),
      credentials_(*credentials),
      watch_(*watch),
      engines_(std::move(engines)),
      time_slice_(time_slice.count()),
      commands_(std::move(commands)) {}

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
  if (commands_) commands_->Stop();
}

void Scheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }
  for (auto& engine : engines_) engine->Wake();
}

void Scheduler::NetworkChanged(bool connected) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network_connected_ = connected;
    network_changed_ = true;
    woken_ = true;
    wake_.notify_all();
  }
  for (auto& engine : engines_) engine->Wake();
}

bool Scheduler::Transferring(const GUID& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.count(id) != 0;
}

bool Scheduler::RunDueCommands() { return commands_ && commands_->RunDue(); }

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
    bool network_changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      woken = woken_;
      woken_ = false;
      network_changed = network_changed_;
      network_changed_ = false;
      connected_ = network_connected_;
    }
    // The store is the truth about which jobs are ours, but reading every claimed job each
    // round would cost a query per round: look again only when something here woke us or
    // the generation says that a process (this one or another) wrote since the last look.
    std::uint64_t generation = store_.Generation();
    if (woken || generation != seen_generation_) {
      seen_generation_ = generation;
      Synchronize();
    }
    FollowNetwork(network_changed);
    // Advance may let a job go (Release erases it): walk a copy of the map's entries.
    std::vector<ActiveJob*> jobs;
    for (auto& [id, job] : jobs_) jobs.push_back(job.get());
    const std::int64_t turn_ends = ChooseTurns();
    for (ActiveJob* job : jobs) Advance(job);
    // The wait below ends at the first deadline that needs this thread: the end of a turn,
    // a retry that is due, a no-progress time that runs out, or the next poll.
    std::int64_t deadline = std::min(turn_ends, MonotonicNanoseconds() + kPollInterval);
    // A turn given up (the job is done or failed) passes to the next job at once.
    if (turn_given_up_) {
      turn_given_up_ = false;
      deadline = 0;
    }
    for (auto& [id, job] : jobs_) {
      if (job->record.state == BG_JOB_STATE_TRANSIENT_ERROR) {
        deadline = std::min(deadline, MonotonicDeadline(job->record.retry_at));
        if (std::int64_t end = NoProgressDeadline(job->record); end != 0) {
          deadline = std::min(deadline, MonotonicDeadline(end));
        }
      }
    }
    RunEngines(deadline);
  }
  // Transfers stop where they are, their bytes saved; the jobs read QUEUED and nobody's, so
  // that any process that resumes them goes on at once from those bytes.
  for (auto& [id, job] : jobs_) {
    StopSaving(job.get());
    moves_.Release(id);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
}

void Scheduler::Synchronize() {
  std::vector<JobRecord> claimed;
  HRESULT hr = store_.Read(
      [&](JobStore* store) { return store->LoadJobsClaimedBy(CurrentProcess(), &claimed); });
  if (FAILED(hr)) return;
  std::map<GUID, JobRecord, GuidLess> current;
  for (JobRecord& record : claimed) current.emplace(record.id, std::move(record));
  // Jobs let go of: suspended, cancelled, completed, or taken over. jobs_ changes under the
  // mutex, since Overlay reads it on other threads; this thread, its only writer, reads it
  // without.
  std::vector<GUID> released;
  for (auto& [id, job] : jobs_) {
    if (current.find(id) == current.end()) released.push_back(id);
  }
  for (const GUID& id : released) {
    ActiveJob* job = jobs_[id].get();
    JobRecord stored;
    // A suspended job keeps its bytes for the next Resume; a cancelled or completed one has
    // had its temporary file removed or delivered, and its row must not be written again.
    bool final = FAILED(LoadJob(id, &stored)) || IsFinalState(stored.state);
    if (final) {
      StopTransfer(job);
    } else {
      StopSaving(job);
    }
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
    if (job->in_flight && record.state == BG_JOB_STATE_QUEUED) StopSaving(job);
    if (record.state == BG_JOB_STATE_QUEUED && job->record.state != BG_JOB_STATE_QUEUED) {
      job->next_file = 0;
    }
    job->record = record;
  }
}

void Scheduler::Advance(ActiveJob* job) {
  bool progressed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    progressed = job->progressed;
    job->progressed = false;
  }
  if (FAILED(job->store_refusal)) {
    RecordStoreRefusal(job);
    return;
  }
  if (job->started) {
    job->started = false;
    HandleStarted(job);
  }
  // One modification per burst of progress; the notifier holds back what comes sooner than
  // the job's minimum interval and sends the last one when it is due (Flush).
  if (progressed && job->in_flight) watch_.Progressed(job->record);
  // Also without new progress: the last bytes before a stall must reach the store too, or a
  // process that dies during the stall loses them.
  if (HRESULT saved = Checkpoint(job, false); FAILED(saved)) {
    Fail(job, DurabilityFailure(saved, job->file), job->file.index);
    return;
  }
  if (job->finished) {
    job->finished = false;
    HandleFinished(job);
    return;
  }
  std::int64_t now = WallClockNanoseconds();
  if (job->record.state == BG_JOB_STATE_TRANSIENT_ERROR) {
    if (std::int64_t end = NoProgressDeadline(job->record); end != 0 && now >= end) {
      // The last failure, told again as final: the job gave up waiting, nothing new failed.
      Fail(job, job->record.failure, false);
      return;
    }
    // Without a network the wait is for a route, not for the retry time.
    if (!connected_ && job->record.failure.code == BG_E_NETWORK_DISCONNECTED) return;
    if (now < job->record.retry_at) return;
    JobRecord after;
    if (FAILED(moves_.Retry(job->id, &after))) return;
    job->record = after;
    // A retry starts at the first file not yet in: a file that failed half-way goes on from
    // its saved bytes.
    job->next_file = 0;
  }
  if (IsActiveState(job->record.state) && !job->in_flight && !job->waits_turn &&
      MonotonicNanoseconds() >= job->open_again_at) {
    StartNextFile(job);
  }
}

std::int64_t Scheduler::ChooseTurns() {
  const std::int64_t now = MonotonicNanoseconds();
  // The line: background jobs that want to transfer. A job waiting for its retry holds no
  // turn: the others go on meanwhile, and it joins the end of the line when it retries.
  std::vector<ActiveJob*> line;
  BG_JOB_PRIORITY top = BG_JOB_PRIORITY_LOW;
  for (auto& [id, entry] : jobs_) {
    ActiveJob* job = entry.get();
    job->waits_turn = false;
    if (job->record.priority == BG_JOB_PRIORITY_FOREGROUND || !IsActiveState(job->record.state)) {
      job->turn_began = job->in_line_since = 0;
      continue;
    }
    if (job->in_line_since == 0) job->in_line_since = now;
    line.push_back(job);
    top = std::min(top, job->record.priority);
  }
  // Only the jobs of the highest priority take turns; a lower one waits until none is left.
  ActiveJob* holder = nullptr;
  ActiveJob* next = nullptr;
  int equals = 0;
  for (ActiveJob* job : line) {
    if (job->record.priority != top) continue;
    ++equals;
    if (job->turn_began != 0 && holder == nullptr) {
      holder = job;
      continue;
    }
    // Among the others, the one that waited longest (the oldest among equals) is next.
    if (next == nullptr || job->in_line_since < next->in_line_since ||
        (job->in_line_since == next->in_line_since &&
         job->record.creation_time < next->record.creation_time)) {
      next = job;
    }
  }
  if (holder != nullptr && next != nullptr && now - holder->turn_began >= time_slice_) {
    // The slice is over: to the end of the line.
    holder->turn_began = 0;
    holder->in_line_since = now;
    holder = nullptr;
  }
  if (holder == nullptr && next != nullptr) {
    holder = next;
    holder->turn_began = now;
  }
  for (ActiveJob* job : line) {
    if (job == holder) continue;
    // The others keep their place in the line; one that a higher priority pre-empts loses
    // what was left of its turn.
    job->turn_began = 0;
    job->waits_turn = true;
    if (job->in_flight) GiveWay(job);
  }
  return equals > 1 ? holder->turn_began + time_slice_ : std::numeric_limits<std::int64_t>::max();
}

void Scheduler::GiveWay(ActiveJob* job) {
  // A transfer that ended is HandleFinished's (Advance): its file is in, or its failure
  // counts; a next file then waits for the job's next turn (StartNextFile).
  if (job->finished) return;
  // The bytes saved must be of the version the store names: an answer of the source that
  // Advance has not handled yet goes into the store first.
  if (job->started) {
    job->started = false;
    HandleStarted(job);
  }
  StopSaving(job);
  JobRecord after;
  if (SUCCEEDED(moves_.Requeue(job->id, &after))) job->record = after;
}

void Scheduler::StartNextFile(ActiveJob* job) {
  // Files of a job go one after another, in their order; files already in (from before a
  // restart or a retry) are passed over, not fetched again.
  FileRecord file;
  for (;;) {
    HRESULT hr = store_.Read(
        [&](JobStore* store) { return store->LoadFile(job->id, job->next_file, &file); });
    if (hr == BG_E_NOT_FOUND) break;
    if (FAILED(hr)) return;  // the store is busy: try again on the next round
    if (!file.transferred) break;
    ++job->next_file;
  }
  if (file.index != job->next_file || file.transferred) {
    // Every file is in: the job is transferred.
    JobRecord after;
    const HRESULT hr = moves_.Transferred(job->id, &after);
    if (IsStoreRefusal(hr)) {
      StoreRefused(job, hr, -1);
      return;
    }
    if (SUCCEEDED(hr)) RunDueCommands();
    Release(job);
    return;
  }
  if (job->waits_turn) {
    // Its turn ended while its last file was finishing: this one waits for the next turn.
    JobRecord after;
    if (SUCCEEDED(moves_.Requeue(job->id, &after))) job->record = after;
    return;
  }
  // The folder may have gone since AddFile: that is the user's to fix, not a transient
  // failure of the source, and it names the folder rather than the URL.
  std::string local_name = Utf16ToUtf8(file.local_name);
  if (HRESULT hr = CheckLocalDirectory(local_name); FAILED(hr)) {
    Fail(job,
         LocalFileFailure(hr == E_INVALIDARG ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : hr,
                          "The folder for " + local_name + " is missing or cannot be written to."),
         file.index);
    return;
  }
  // Parsed here once, for this transfer: its parts choose the engine and go to it.
  RemoteUrl url;
  std::string transfer_url = credentials_.TransferUrl(job->id, file);
  TransferEngine* engine =
      SUCCEEDED(ParseRemoteUrl(transfer_url, &url)) ? EngineFor(url.scheme) : nullptr;
  WipeString(&transfer_url);
  if (engine == nullptr) {
    Fail(job, TransferFailed(E_NOTIMPL, BG_ERROR_CONTEXT_GENERAL_TRANSPORT, false, {}, {}),
         file.index);
    return;
  }
  if (!connected_ && NeedsNetwork(url)) {
    Disconnect(job, file.index);
    return;
  }
  // Restart point: the temporary file named in the store is reopened and cut to the bytes
  // the store counts as good (a crash may have left more on disk, written after the last
  // checkpoint), or to its end where that comes first (a count that outlived its data); the
  // engine then resumes from there if the source is still that version.
  int fd = -1;
  UINT64 kept = 0;
  HRESULT opened = file.temporary_name.empty() ? E_FAIL
                                               : OpenTemporaryFile(file.temporary_name, local_name,
                                                                   file.filled, &fd, &kept);
  if (opened == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
    // The transfer before, in a process that has not yet seen that the job left it, still
    // writes the file: it is taken over once that one has let go.
    job->open_again_at = MonotonicNanoseconds() + kPollInterval;
    return;
  }
  JobRecord after;
  HRESULT connected = S_OK;
  if (SUCCEEDED(opened)) {
    // The store's count follows the file (Connect writes it).
    file.filled = kept;
    connected = moves_.Connect(job->id, file, &after);
    if (FAILED(connected)) close(fd);
  } else {
    // Gone (or never made): the file starts over in a new temporary file, named in the store
    // (Connect, on disk) before it exists.
    file.filled = 0;
    file.validator.clear();
    std::string path;
    const HRESULT created = CreateTemporaryFile(
        local_name,
        [&](const std::string& name) {
          file.temporary_name = name;
          connected = moves_.Connect(job->id, file, &after);
          return connected;
        },
        &path, &fd);
    if (SUCCEEDED(connected) && FAILED(created)) {
      Fail(job,
           LocalFileFailure(
               created, "No temporary file could be made in the folder for " + local_name + "."),
           file.index);
      return;
    }
  }
  if (FAILED(connected)) {
    // Let go meanwhile, or the store refused.
    if (IsStoreRefusal(connected)) StoreRefused(job, connected, file.index);
    return;
  }
  job->record = after;

  TransferRequest request;
  request.url = std::move(url);
  request.local_name = local_name;
  request.fd = fd;
  request.resume_offset = file.filled;
  request.validator = file.validator;
  request.headers = RequestHeaderLines(after.custom_headers);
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
  // Bytes that were in the file when it was opened are as durable as the store's count of
  // them: a count reaches the store only once its bytes are on disk.
  job->durable_filled = file.filled;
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

// The engine has chosen where the file starts (the resume offset when the source is the same
// version, 0 when it restarts): from here on the store's bytes and validator are this
// version's.
void Scheduler::HandleStarted(ActiveJob* job) {
  job->file.validator = job->start_validator;
  FileRecord file = job->file;
  file.filled = job->start_offset;
  file.bytes_total = job->start_total;
  JobRecord after;
  if (HRESULT hr = moves_.StartFile(job->id, file, &after); FAILED(hr)) {
    if (IsStoreRefusal(hr)) StoreRefused(job, hr, file.index);
    return;
  }
  job->durable_filled = std::min(job->durable_filled, job->start_offset);
  job->file.filled = job->start_offset;
  job->file.bytes_total = job->start_total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->stored_filled = job->start_offset;
    job->stored_total = job->start_total;
  }
  job->record = after;
}

void Scheduler::HandleFinished(ActiveJob* job) {
  TransferOutcome outcome = job->outcome;
  std::int64_t index = job->file.index;
  if (FAILED(outcome.code)) {
    // The bytes that made it before the failure count: the retry resumes after them.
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
  // A file counted whole must be whole on disk, or Complete would deliver what the power
  // left of it.
  if (HRESULT durable = MakeDurable(job, filled); FAILED(durable)) {
    Fail(job, DurabilityFailure(durable, job->file), index);
    return;
  }
  FileRecord file = job->file;
  StopTransfer(job);
  file.filled = filled;
  file.bytes_total = filled;
  file.transferred = true;
  JobRecord after;
  if (HRESULT hr = moves_.FinishFile(job->id, file, &after); FAILED(hr)) {
    if (IsStoreRefusal(hr)) StoreRefused(job, hr, file.index);
    return;
  }
  job->record = after;
  ++job->next_file;
  StartNextFile(job);
}

void Scheduler::Fail(ActiveJob* job, const TransferOutcome& outcome, std::int64_t file_index) {
  Fail(job, {outcome.code, outcome.context, file_index, outcome.protocol, outcome.detail},
       outcome.transient);
}

void Scheduler::Fail(ActiveJob* job, const JobFailure& failure, bool transient) {
  if (job->turn_began != 0) turn_given_up_ = true;
  StopTransfer(job);
  JobRecord after;
  if (HRESULT hr = moves_.Fail(job->id, failure, transient, &after); FAILED(hr)) {
    if (IsStoreRefusal(hr)) StoreRefused(job, hr, failure.file_index);
    return;
  }
  job->record = after;
  if (after.state == BG_JOB_STATE_ERROR) {
    RunDueCommands();
    Release(job);
  }
}

void Scheduler::Disconnect(ActiveJob* job, std::int64_t file_index) {
  if (job->turn_began != 0) turn_given_up_ = true;
  StopSaving(job);
  const JobFailure failure{BG_E_NETWORK_DISCONNECTED, BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
                           file_index, "http",
                           "No route leaves this machine: it is not connected to a network."};
  JobRecord after;
  if (SUCCEEDED(moves_.Disconnect(job->id, failure, &after))) job->record = after;
}

void Scheduler::FollowNetwork(bool changed) {
  if (!connected_) {
    for (auto& [id, job] : jobs_) {
      if (!job->in_flight) continue;
      RemoteUrl url;
      if (SUCCEEDED(ParseRemoteUrl(Utf16ToUtf8(job->file.remote_name), &url)) &&
          NeedsNetwork(url)) {
        Disconnect(job.get(), job->file.index);
      }
    }
    return;
  }
  if (!changed) return;
  for (auto& [id, job] : jobs_) {
    if (job->record.state != BG_JOB_STATE_TRANSIENT_ERROR || !NetworkFailure(job->record.failure)) {
      continue;
    }
    JobRecord after;
    if (FAILED(moves_.Retry(job->id, &after))) continue;
    job->record = after;
    job->next_file = 0;
  }
}

// Checkpoints bound what a crash loses (at most kCheckpointInterval of progress) without a
// write per chunk. `force` at the moments where the bytes must be in the store before the next
// step: the transfer stops, fails, or its job is taken elsewhere.
HRESULT Scheduler::Checkpoint(ActiveJob* job, bool force) {
  if (!job->in_flight) return S_OK;
  std::int64_t now = MonotonicNanoseconds();
  if (!force && now - job->last_checkpoint < kCheckpointInterval) return S_OK;
  UINT64 filled, total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filled = job->live_filled;
    total = job->live_total;
  }
  // Nothing new to save, unless the job counts time without progress: then bytes that came
  // since must end that count, which only the store can tell every process.
  if (filled == job->stored_filled && total == job->stored_total &&
      job->record.no_progress_since == 0) {
    return S_OK;
  }
  job->last_checkpoint = now;
  // Data first, then its count: a count in the store never runs ahead of the bytes on disk,
  // whenever the power goes.
  if (HRESULT durable = MakeDurable(job, filled); FAILED(durable)) return durable;
  FileRecord file = job->file;
  file.filled = filled;
  file.bytes_total = total;
  JobRecord after;
  if (HRESULT hr = moves_.SaveProgress(job->id, file, filled > job->stored_filled, &after);
      FAILED(hr)) {
    // Bytes that the store cannot count are bytes the next transfer fetches again: the
    // transfer stops here rather than go on into a file nothing records.
    if (IsStoreRefusal(hr)) StoreRefused(job, hr, file.index);
    return S_OK;
  }
  job->record.no_progress_since = after.no_progress_since;
  std::lock_guard<std::mutex> lock(mutex_);
  job->stored_filled = filled;
  job->stored_total = total;
  return S_OK;
}

HRESULT Scheduler::MakeDurable(ActiveJob* job, UINT64 filled) {
  if (filled <= job->durable_filled) return S_OK;
  // The whole file's data and its size: write-behind (sync_file_range) starts the writes but
  // makes neither certain.
  if (fdatasync(job->fd) != 0) return HresultFromErrno(errno);
  job->durable_filled = filled;
  return S_OK;
}

void Scheduler::StoreRefused(ActiveJob* job, HRESULT refusal, std::int64_t file_index) {
  if (job->turn_began != 0) turn_given_up_ = true;
  StopTransfer(job);
  if (FAILED(job->store_refusal)) return;
  job->store_refusal = refusal;
  job->store_refusal_file = file_index;
  job->next_refusal_record = 0;
}

void Scheduler::RecordStoreRefusal(ActiveJob* job) {
  const std::int64_t now = MonotonicNanoseconds();
  if (now < job->next_refusal_record) return;
  job->next_refusal_record = now + kRefusalRecordInterval;
  // A full store takes a small write once its log's room is free again.
  store_.Read([](JobStore* store) { return store->Checkpoint(); });
  std::string detail = "The job store " + store_.path() + " refused to record the transfer";
  if (!job->file.temporary_name.empty()) {
    detail += "; what it had saved stays in " + job->file.temporary_name;
  }
  detail += ".";
  const JobFailure failure{job->store_refusal, BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER,
                           job->store_refusal_file, "", detail};
  JobRecord after;
  const HRESULT hr = moves_.Fail(job->id, failure, false, &after);
  // Still refused: the job waits, stopped, for the next try.
  if (IsStoreRefusal(hr)) return;
  job->store_refusal = S_OK;
  if (SUCCEEDED(hr)) {
    job->record = after;
    RunDueCommands();
    Release(job);
  }
}

void Scheduler::StopSaving(ActiveJob* job) {
  if (!job->in_flight) return;
  const UINT64 kept = job->engine->Stop(job->transfer);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept > job->live_filled) job->live_filled = kept;
  }
  Checkpoint(job, true);
  StopTransfer(job);  // the engine ignores the id by now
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
  if (job->turn_began != 0) turn_given_up_ = true;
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

HRESULT Scheduler::LoadJob(const GUID& id, JobRecord* record) {
  return store_.Read([&](JobStore* store) { return store->LoadJob(id, record); });
}

// The first engine, in the order of transfer_engines.h, that carries the URL's scheme.
TransferEngine* Scheduler::EngineFor(std::string_view scheme) {
  for (auto& engine : engines_) {
    if (engine->Handles(scheme)) return engine.get();
  }
  return nullptr;
}
