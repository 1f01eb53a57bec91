#include "jobs/job_waiter.h"

#include <ctime>

#include "client/job_id_text.h"
#include "client/job_rows.h"
#include "jobs/interrupt.h"
#include "jobs/service_text.h"
#include "jobs/wake_callback.h"
#include "platform/atl/com_object.h"
#include "platform/win32/sleep.h"

namespace {

constexpr ULONG kEveryEvent =
    BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR | BG_NOTIFY_JOB_MODIFICATION;
// The wait's step: the apartment runs the callback's calls within it, and the wait notices
// them at its end.
constexpr DWORD kStepMilliseconds = 10;
// Looks between notifications: often enough for a live display, rarely otherwise.
constexpr std::chrono::milliseconds kTerminalLook{200};
constexpr std::chrono::milliseconds kQuietLook{1000};

// The callback registered with the job, and this wait's own reference on it, so that it can
// be asked whether it was woken whatever the service does with its reference.
class Registration {
 public:
  Registration(const BITS::CJob& job, bool set_flags) {
    if (FAILED(CComObject<CWakeCallback>::CreateInstance(&callback_))) return;
    if (FAILED(callback_->QueryInterface(IID_IUnknown, held_.ReceiveUntyped()))) {
      delete callback_;  // it never had a reference
      callback_ = nullptr;
      return;
    }
    if (FAILED(job->SetNotifyInterface(held_.get()))) return;
    if (set_flags) job->SetNotifyFlags(kEveryEvent);
  }

  bool TakeWake() { return callback_ != nullptr && callback_->TakeWake(); }

 private:
  CComObject<CWakeCallback>* callback_ = nullptr;
  BITS::CHandle<IUnknown> held_;
};

// Seconds from now until the service tries again: the retry delay after the error's time.
std::optional<std::uint64_t> RetryIn(const BITS::CJob& job) {
  BG_JOB_TIMES times{};
  ULONG delay = 0;
  if (FAILED(job->GetTimes(&times)) || FAILED(job->GetMinimumRetryDelay(&delay))) return {};
  const std::uint64_t ticks = (std::uint64_t{times.ModificationTime.dwHighDateTime} << 32) |
                              times.ModificationTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  if (ticks < kUnixEpochTicks) return {};
  const auto failed_at = static_cast<std::int64_t>((ticks - kUnixEpochTicks) / 10000000);
  const std::int64_t left = failed_at + delay - static_cast<std::int64_t>(std::time(nullptr));
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

std::string ErrorText(const BITS::CJob& job) {
  BITS::CError error;
  if (FAILED(job->GetError(error.Receive())) || !error) return "the service gives no reason";
  const ErrorRow row = ReadErrorRow(error);
  return row.description.empty() ? row.context_description : row.description;
}

std::string JobName(const BITS::CJob& job) {
  GUID id{};
  job->GetId(&id);
  return "the job " + RegistryJobId(id);
}

WaitOutcome Failed(const BITS::CJob& job, const WaitRequest& request, std::string error) {
  if (request.cancel_on_failure) job->Cancel();
  return {kExitJobFailed, std::move(error)};
}

}  // namespace

std::string DownloadFailure(const BITS::CJob& job) {
  BITS::CError error;
  if (FAILED(job->GetError(error.Receive())) || !error) {
    return JobName(job) + " failed; the service gives no reason";
  }
  const ErrorRow row = ReadErrorRow(error);
  std::string what = row.url.empty() ? JobName(job) + " failed" : "cannot download " + row.url;
  if (row.context == BG_ERROR_CONTEXT_LOCAL_FILE && !row.url.empty()) {
    what = "cannot write the file of " + row.url;
  }
  return what + ": " + (row.description.empty() ? row.context_description : row.description);
}

WaitOutcome WaitForJob(const BITS::CManager& manager, const BITS::CJob& job,
                       const WaitRequest& request) {
  Registration registration(job, request.set_notify_flags);
  ProgressDisplay display(request.mode, stderr, request.label);
  const auto look_every = request.mode == DisplayMode::kTerminal ? kTerminalLook : kQuietLook;
  ProgressClock::time_point next_look{};
  // Since when the job is in Transient Error; the epoch while it is not.
  ProgressClock::time_point failing_since{};
  for (;;) {
    if (Interrupted()) return {kExitDetached, {}};
    const ProgressClock::time_point now = ProgressClock::now();
    if (!registration.TakeWake() && now < next_look) {
      Sleep(kStepMilliseconds);
      continue;
    }
    next_look = now + look_every;
    ProgressView view;
    if (HRESULT hr = job->GetState(&view.state); FAILED(hr)) {
      return {kExitQueueUnusable,
              "cannot read the state of " + JobName(job) + ": " + ServiceText(manager, hr)};
    }
    BG_JOB_PROGRESS progress{};
    if (SUCCEEDED(job->GetProgress(&progress))) {
      view.bytes_done = progress.BytesTransferred;
      if (progress.BytesTotal != BG_SIZE_UNKNOWN) view.bytes_total = progress.BytesTotal;
    }
    switch (view.state) {
      case BG_JOB_STATE_TRANSFERRED: {
        display.Show(view, now);
        display.Finish();
        if (!request.complete) return {};
        const HRESULT completed = job->Complete();
        if (FAILED(completed)) {
          return {kExitJobFailed, "cannot put the files of " + JobName(job) +
                                      " in place: " + ServiceText(manager, completed)};
        }
        return {};
      }
      case BG_JOB_STATE_ACKNOWLEDGED:
        display.Finish();
        return {};
      case BG_JOB_STATE_CANCELLED:
        display.Finish();
        return {kExitJobFailed, JobName(job) + " was cancelled"};
      case BG_JOB_STATE_ERROR:
        display.Finish();
        return Failed(job, request, DownloadFailure(job));
      case BG_JOB_STATE_TRANSIENT_ERROR:
        view.error = ErrorText(job);
        view.retry_in_seconds = RetryIn(job);
        if (failing_since == ProgressClock::time_point{}) failing_since = now;
        if (request.timeout_seconds &&
            now - failing_since >= std::chrono::seconds(*request.timeout_seconds)) {
          display.Finish();
          return Failed(job, request,
                        "gave up after " + std::to_string(*request.timeout_seconds) +
                            " s of errors: " + DownloadFailure(job));
        }
        break;
      default:
        failing_since = {};
        break;
    }
    display.Show(view, now);
  }
}
