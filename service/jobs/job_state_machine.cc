#include "service/jobs/job_state_machine.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "service/files/source_version.h"
#include "service/files/temporary_file.h"
#include "service/names/refusal_note.h"
#include "service/names/remote_url.h"
#include "service/notify/notifier.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/transfer_environment.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"

namespace {

// The guard of every move of the service thread: the job is still this process's to move.
// Another process takes the claim by resuming the job (after this one was thought dead, or
// after a Suspend we had not seen) and drops it by suspending, cancelling or completing it;
// from then on this process may not write the job's state, or two processes would move one
// job. `waiting_too` lets a job waiting in TRANSIENT_ERROR pass as well as an active one.
HRESULT LoadClaimed(JobStore* store, const GUID& id, bool waiting_too, JobRecord* job) {
  if (HRESULT load = store->LoadJob(id, job); FAILED(load)) return load;
  if (job->transferrer != CurrentProcess()) return BG_E_INVALID_STATE;
  if (IsActiveState(job->state)) return S_OK;
  if (waiting_too && job->state == BG_JOB_STATE_TRANSIENT_ERROR) return S_OK;
  return BG_E_INVALID_STATE;
}

// Loads a job that is not final, for the client's moves.
HRESULT LoadOpen(JobStore* store, const GUID& id, JobRecord* job) {
  if (HRESULT load = store->LoadJob(id, job); FAILED(load)) return load;
  return IsFinalState(job->state) ? BG_E_INVALID_STATE : S_OK;
}

// The permission bits that the delivered copy of `file` may have at most: a copy of a local
// source never more open than the source, any other download whatever the umask allows.
mode_t DeliveryPermissions(const FileRecord& file) {
  RemoteUrl source;
  if (FAILED(ParseRemoteUrl(Utf16ToUtf8(file.remote_name), &source)) || source.scheme != "file") {
    return 07777;
  }
  return CopyPermissionLimit(source.path, file.validator);
}

// What marks a delivered file as that of file `index` of job `id` (temporary_file.h).
std::string DeliveryMarkOf(const GUID& id, std::int64_t index) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
  std::string mark;
  for (std::size_t i = 0; i < sizeof(GUID); ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    mark += kHex[bytes[i] >> 4];
    mark += kHex[bytes[i] & 0xF];
  }
  return mark + ":" + std::to_string(index);
}

// How far a file system's time stamps may lag the wall clock: they are taken from a clock
// that moves in ticks.
constexpr std::int64_t kCoarseFileClock = kNanosecondsPerSecond;

// Since when the job's files are whole, as a file system's time stamps may show it: never,
// for a job that does not say (any time stamp comes before that).
std::int64_t TransferredAt(const JobRecord& job) {
  if (job.completion_time == 0) return std::numeric_limits<std::int64_t>::max();
  return FileTimeToWallClock(job.completion_time) - kCoarseFileClock;
}

// A move to TRANSFERRED or ERROR makes the job's notify command line due, in the move's own
// transaction, when the job has a program and its flags ask for the event: whichever process
// then takes it runs the program once (a transferring process, scheduling/notify_commands.h),
// even when this one dies right after the move.
HRESULT NoteDueCommand(JobStore* store, const JobRecord& job, NotifyEvent event) {
  const ULONG flag =
      event == NotifyEvent::kTransferred ? BG_NOTIFY_JOB_TRANSFERRED : BG_NOTIFY_JOB_ERROR;
  if (job.notify_program.empty() || (job.notify_flags & BG_NOTIFY_DISABLE) != 0 ||
      (job.notify_flags & flag) == 0) {
    return S_OK;
  }
  return store->AddDueCommand(job.id, event);
}

}  // namespace

HRESULT JobStateMachine::Resume(const GUID& id, bool claim_here, bool* moved) {
  *moved = false;
  JobRecord job;
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadOpen(store, id, &job); FAILED(load)) return load;
    if (job.file_count == 0) return BG_E_EMPTY;
    // Transferring already, here or in a live process: that process goes on with it. The
    // claim of a dead process is taken over, and the transfer goes on from the saved bytes.
    if (IsActiveState(job.state) && job.transferrer == CurrentProcess()) return S_OK;
    if (IsActiveState(job.state) && IsProcessAlive(job.transferrer)) return S_OK;
    if (job.state == BG_JOB_STATE_TRANSFERRED) {
      StoredProgress progress;
      if (HRESULT read = store->LoadProgress(id, &progress); FAILED(read)) return read;
      // Nothing new to transfer: the job stays as it is.
      if (progress.files_transferred == progress.files) return S_OK;
    }
    job.state = BG_JOB_STATE_QUEUED;
    job.transferrer = claim_here ? CurrentProcess() : ProcessIdentity();
    // Whoever transfers the job does so with the settings of the client that resumed it, and
    // runs its notify program with that client's variables.
    job.environment = CaptureTransferEnvironment(id, !job.notify_program.empty());
    job.retry_at = 0;
    job.modification_time = FileTimeNow();
    *moved = true;
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) *moved = false;
  if (*moved) notifier_->JobModified(job);
  return hr;
}

namespace {

// Resumed work that no live process transfers: its claim is free to take.
bool IsUnclaimedResumed(const JobRecord& job) {
  if (!IsActiveState(job.state) && job.state != BG_JOB_STATE_TRANSIENT_ERROR) return false;
  if (job.transferrer.empty()) return true;
  return job.transferrer != CurrentProcess() && !IsProcessAlive(job.transferrer);
}

// Claims `job` for this process; it is not written.
void Claim(JobRecord* job) {
  // The dead process's CONNECTING or TRANSFERRING is not ours: the file starts again from
  // its saved bytes. A waiting job keeps its retry time and its count of errors.
  if (IsActiveState(job->state)) job->state = BG_JOB_STATE_QUEUED;
  job->transferrer = CurrentProcess();
}

}  // namespace

HRESULT JobStateMachine::TakeOver(const GUID& id, bool* claimed) {
  *claimed = false;
  HRESULT hr = store_->Write([&](JobStore* store) -> HRESULT {
    JobRecord job;
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (!IsUnclaimedResumed(job)) return S_OK;
    Claim(&job);
    *claimed = true;
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) *claimed = false;
  return hr;
}

HRESULT JobStateMachine::TakeOverAll(std::vector<GUID>* taken, bool* resumed) {
  taken->clear();
  *resumed = false;
  // The regular look reads only who holds the resumed jobs and probes each holder once; the
  // jobs themselves are loaded, under the write lock, only when some are nobody's or their
  // holder is gone. A full queue that live processes transfer costs a few steps of the
  // transferrer index per holder, and holds up no writer of another process.
  std::vector<ProcessIdentity> transferrers;
  HRESULT hr =
      store_->Read([&](JobStore* store) { return store->LoadResumedTransferrers(&transferrers); });
  if (FAILED(hr)) return hr;
  *resumed = !transferrers.empty();
  std::vector<ProcessIdentity> to_take;
  for (ProcessIdentity& transferrer : transferrers) {
    if (transferrer == CurrentProcess()) continue;
    if (transferrer.empty() || !IsProcessAlive(transferrer))
      to_take.push_back(std::move(transferrer));
  }
  if (to_take.empty()) return S_OK;
  hr = store_->Write([&](JobStore* store) -> HRESULT {
    taken->clear();
    for (const ProcessIdentity& transferrer : to_take) {
      // Since the look, another process may have claimed some of them; a process found dead
      // stays dead, its token being its own.
      std::vector<JobRecord> jobs;
      if (HRESULT load = store->LoadResumedJobsOf(transferrer, &jobs); FAILED(load)) return load;
      for (JobRecord& job : jobs) {
        Claim(&job);
        if (HRESULT update = store->UpdateJob(job); FAILED(update)) return update;
        taken->push_back(job.id);
      }
    }
    return S_OK;
  });
  if (FAILED(hr)) taken->clear();
  return hr;
}

HRESULT JobStateMachine::Suspend(const GUID& id) {
  JobRecord job;
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadOpen(store, id, &job); FAILED(load)) return load;
    if (job.state == BG_JOB_STATE_TRANSFERRED) return BG_E_INVALID_STATE;
    if (job.state == BG_JOB_STATE_SUSPENDED) return S_FALSE;
    // Dropping the claim is what stops the transfer, in whichever process it runs.
    job.state = BG_JOB_STATE_SUSPENDED;
    job.transferrer = ProcessIdentity();
    job.retry_at = 0;
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (hr == S_OK) notifier_->JobModified(job);
  return hr;
}

HRESULT JobStateMachine::Cancel(const GUID& id) {
  bool undeleted = false;
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    JobRecord job;
    if (HRESULT load = LoadOpen(store, id, &job); FAILED(load)) return load;
    std::vector<FileRecord> files;
    if (HRESULT read = store->LoadFiles(id, &files); FAILED(read)) return read;
    for (FileRecord& file : files) {
      if (file.temporary_name.empty()) continue;
      // A file that stays is still named in the store, so that a later look can find it.
      if (FAILED(RemoveTemporaryFile(file.temporary_name, Utf16ToUtf8(file.local_name)))) {
        undeleted = true;
        continue;
      }
      file.temporary_name.clear();
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    job.state = BG_JOB_STATE_CANCELLED;
    job.transferrer = ProcessIdentity();
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  return undeleted ? BG_S_UNABLE_TO_DELETE_FILES : S_OK;
}

HRESULT JobStateMachine::Complete(const GUID& id) {
  // The caller asks the manager for the words on a failure right after, on this thread.
  ClearRefusalNote();
  HRESULT result = S_OK;
  std::string why;
  std::vector<std::pair<std::string, std::string>> delivered;  // local name, mark
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    delivered.clear();
    JobRecord job;
    if (HRESULT load = LoadOpen(store, id, &job); FAILED(load)) return load;
    if (job.type != BG_JOB_TYPE_DOWNLOAD && job.state != BG_JOB_STATE_TRANSFERRED) {
      return BG_E_INVALID_STATE;
    }
    std::vector<FileRecord> files;
    if (HRESULT read = store->LoadFiles(id, &files); FAILED(read)) return read;
    bool partial = false;
    bool undeleted = false;
    for (FileRecord& file : files) {
      if (file.completed) continue;
      if (file.transferred) {
        const std::string local_name = Utf16ToUtf8(file.local_name);
        std::string mark = DeliveryMarkOf(id, file.index);
        // A Complete cut short between its rename and its commit delivered the file already:
        // only the record is missing.
        if (!IsDeliveredFile(file.temporary_name, local_name, mark, file.filled,
                             TransferredAt(job))) {
          HRESULT delivery = DeliverTemporaryFile(file.temporary_name, local_name,
                                                  DeliveryPermissions(file), mark, &why);
          if (FAILED(delivery)) {
            // The files delivered so far stay delivered (and say so); the job stays as it is
            // so that the caller can fix the cause and call Complete again.
            result = delivery;
            return S_OK;
          }
        }
        delivered.emplace_back(local_name, std::move(mark));
        file.completed = true;
      } else {
        partial = true;
        if (FAILED(RemoveTemporaryFile(file.temporary_name, Utf16ToUtf8(file.local_name)))) {
          undeleted = true;
        }
      }
      file.temporary_name.clear();
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    job.state = BG_JOB_STATE_ACKNOWLEDGED;
    job.transferrer = ProcessIdentity();
    job.modification_time = FileTimeNow();
    result = partial ? BG_S_PARTIAL_COMPLETE : undeleted ? BG_S_UNABLE_TO_DELETE_FILES : S_OK;
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  // Recorded: the marks have done their work.
  for (const auto& [local_name, mark] : delivered) ForgetDelivery(local_name, mark);
  if (FAILED(result) && !why.empty()) {
    NoteRefusal(result, ResultText(result) + u" " + Utf8ToUtf16(why));
  }
  return result;
}

HRESULT JobStateMachine::Retry(const GUID& id, JobRecord* after) {
  HRESULT hr = store_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, true, after); FAILED(load)) return load;
    if (after->state != BG_JOB_STATE_TRANSIENT_ERROR) return BG_E_INVALID_STATE;
    after->state = BG_JOB_STATE_QUEUED;
    after->modification_time = FileTimeNow();
    return store->UpdateJob(*after);
  });
  if (SUCCEEDED(hr)) notifier_->JobModified(*after);
  return hr;
}

HRESULT JobStateMachine::Connect(const GUID& id, const FileRecord& file, JobRecord* after) {
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, false, after); FAILED(load)) return load;
    // The temporary file is named in the store before a byte goes into it, so that whoever
    // cancels the job, here or in another process, finds it.
    if (HRESULT update = store->UpdateFileTransfer(id, file); FAILED(update)) return update;
    if (after->state == BG_JOB_STATE_CONNECTING) return S_OK;
    after->state = BG_JOB_STATE_CONNECTING;
    after->modification_time = FileTimeNow();
    return store->UpdateJob(*after);
  });
  if (SUCCEEDED(hr)) notifier_->JobModified(*after);
  return hr;
}

HRESULT JobStateMachine::StartFile(const GUID& id, const FileRecord& file, JobRecord* after) {
  HRESULT hr = store_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, false, after); FAILED(load)) return load;
    // The validator goes in with the offset: bytes on disk are only ever resumed against the
    // version they came from.
    if (HRESULT update = store->UpdateFileTransfer(id, file); FAILED(update)) return update;
    after->state = BG_JOB_STATE_TRANSFERRING;
    after->modification_time = FileTimeNow();
    return store->UpdateJob(*after);
  });
  if (SUCCEEDED(hr)) notifier_->JobModified(*after);
  return hr;
}

HRESULT JobStateMachine::FinishFile(const GUID& id, const FileRecord& file, JobRecord* after) {
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, false, after); FAILED(load)) return load;
    // A whole file is progress: the no-progress count of earlier errors ends.
    if (after->no_progress_since != 0) {
      after->no_progress_since = 0;
      if (HRESULT update = store->UpdateJob(*after); FAILED(update)) return update;
    }
    return store->UpdateFileTransfer(id, file);
  });
  if (SUCCEEDED(hr)) notifier_->FileTransferred(*after, file.index);
  return hr;
}

HRESULT JobStateMachine::Transferred(const GUID& id, JobRecord* after) {
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, false, after); FAILED(load)) return load;
    after->state = BG_JOB_STATE_TRANSFERRED;
    after->transferrer = ProcessIdentity();
    after->completion_time = after->modification_time = FileTimeNow();
    after->no_progress_since = 0;
    if (HRESULT update = store->UpdateJob(*after); FAILED(update)) return update;
    return NoteDueCommand(store, *after, NotifyEvent::kTransferred);
  });
  if (SUCCEEDED(hr)) notifier_->JobTransferred(*after);
  return hr;
}

HRESULT JobStateMachine::Fail(const GUID& id, const JobFailure& failure, bool allowed,
                              JobRecord* after) {
  // Deadlines are kept on the wall clock, which means the same after a restart or a reboot.
  const std::int64_t now = WallClockNanoseconds();
  HRESULT hr = store_->WriteDurably([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, true, after); FAILED(load)) return load;
    // A failure while waiting (the no-progress time ran out, a local check failed) is not
    // another attempt: it is not counted, and it ends the waiting.
    const bool was_waiting = after->state == BG_JOB_STATE_TRANSIENT_ERROR;
    if (!was_waiting) ++after->error_count;
    after->failure = failure;
    const std::int64_t timeout =
        static_cast<std::int64_t>(after->no_progress_timeout_seconds) * kNanosecondsPerSecond;
    const std::int64_t delay = std::max<std::int64_t>(
        after->retry_delay_seconds * kNanosecondsPerSecond, limits_.minimum_retry_delay.count());
    if (after->no_progress_since == 0) after->no_progress_since = now;
    // A retry that would come after the timeout could only fail for good then: fail now.
    const bool retry = allowed && !was_waiting && timeout > 0 && delay <= timeout &&
                       now - after->no_progress_since < timeout;
    if (retry) {
      after->state = BG_JOB_STATE_TRANSIENT_ERROR;
      after->retry_at = now + delay;
    } else {
      after->state = BG_JOB_STATE_ERROR;
      after->transferrer = ProcessIdentity();
      after->retry_at = 0;
    }
    after->modification_time = FileTimeNow();
    if (HRESULT update = store->UpdateJob(*after); FAILED(update)) return update;
    return retry ? S_OK : NoteDueCommand(store, *after, NotifyEvent::kError);
  });
  if (FAILED(hr)) return hr;
  if (after->state == BG_JOB_STATE_ERROR) {
    notifier_->JobFailed(*after);
  } else {
    notifier_->JobModified(*after);
  }
  return hr;
}

HRESULT JobStateMachine::Disconnect(const GUID& id, const JobFailure& failure, JobRecord* after) {
  const std::int64_t now = WallClockNanoseconds();
  HRESULT hr = store_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, true, after); FAILED(load)) return load;
    if (after->state == BG_JOB_STATE_TRANSIENT_ERROR && after->failure == failure) return S_FALSE;
    after->state = BG_JOB_STATE_TRANSIENT_ERROR;
    after->failure = failure;
    after->retry_at =
        now + std::max<std::int64_t>(after->retry_delay_seconds * kNanosecondsPerSecond,
                                     limits_.minimum_retry_delay.count());
    after->modification_time = FileTimeNow();
    return store->UpdateJob(*after);
  });
  if (hr == S_OK) notifier_->JobModified(*after);
  return hr;
}

HRESULT JobStateMachine::SaveProgress(const GUID& id, const FileRecord& file, bool progressed,
                                      JobRecord* after) {
  return store_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(id, after); FAILED(load)) return load;
    // Looser than the claim: bytes on disk are good whoever moves the job next, so a job
    // that nobody transfers (suspended, failed, released meanwhile) still takes them; only
    // one that another process took over (it writes the file itself now) or that ended may
    // not.
    if (!after->transferrer.empty() && after->transferrer != CurrentProcess()) {
      return BG_E_INVALID_STATE;
    }
    if (IsFinalState(after->state)) return BG_E_INVALID_STATE;
    // Nor may it undo what a later transfer of the file did, in a temporary file of its own
    // or to the end.
    FileRecord stored;
    if (HRESULT load = store->LoadFile(id, file.index, &stored); FAILED(load)) return load;
    if (stored.transferred || stored.temporary_name != file.temporary_name) {
      return BG_E_INVALID_STATE;
    }
    if (progressed && after->no_progress_since != 0) {
      after->no_progress_since = 0;
      if (HRESULT update = store->UpdateJob(*after); FAILED(update)) return update;
    }
    return store->UpdateFileTransfer(id, file);
  });
}

HRESULT JobStateMachine::Requeue(const GUID& id, JobRecord* after) {
  HRESULT hr = store_->Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = LoadClaimed(store, id, false, after); FAILED(load)) return load;
    if (after->state == BG_JOB_STATE_QUEUED) return S_OK;
    after->state = BG_JOB_STATE_QUEUED;
    after->modification_time = FileTimeNow();
    return store->UpdateJob(*after);
  });
  if (SUCCEEDED(hr)) notifier_->JobModified(*after);
  return hr;
}

HRESULT JobStateMachine::Release(const GUID& id) {
  return store_->Write([&](JobStore* store) -> HRESULT {
    JobRecord stored;
    if (FAILED(store->LoadJob(id, &stored)) || stored.transferrer != CurrentProcess()) {
      return S_FALSE;
    }
    // QUEUED and nobody's: the next Resume, in any process, takes the claim at once instead
    // of waiting for this process to be seen dead.
    if (IsActiveState(stored.state)) stored.state = BG_JOB_STATE_QUEUED;
    stored.transferrer = ProcessIdentity();
    return store->UpdateJob(stored);
  });
}
