#include "tool/download_path.h"

#include <cstdio>
#include <string>

#include "bits/job_state_names.h"
#include "platform/atl/com_object.h"
#include "platform/atl/text_conversion.h"
#include "platform/bits.h"
#include "platform/crt/wide_stdio.h"
#include "platform/win32/sleep.h"
#include "platform/win32/string_conversion.h"
#include "tool/download_path_test_helper.h"
#include "tool/my_callback.h"
#include "tool/sample_job_name.h"

namespace {

constexpr ULONG kNotifyFlags = BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR |
                               BG_NOTIFY_JOB_MODIFICATION | BG_NOTIFY_FILE_TRANSFERRED;
constexpr DWORD kPollIntervalMilliseconds = 2500;

// The state's name, or its number for a state that has none.
std::u16string StateText(BG_JOB_STATE state) {
  if (const WCHAR* name = BITS::JobStateName(state)) return name;
  const std::string digits = std::to_string(state);
  return std::u16string(digits.begin(), digits.end());
}

// The conversion for AddFile turns bytes that are not text in the code page into U+FFFD: the
// service would fetch another URL or save under another name, and two such names would become
// one. Such an argument is refused instead.
bool ConvertsExactly(const char* argument) {
  return MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, argument, -1, nullptr, 0) != 0;
}

// As for a file the service refuses: the job could never run, so it is not left behind.
RunOutcome RefuseArgument(BITS::CJob& job, RunFailure failure) {
  job->Cancel();
  return RunOutcome::Failed(failure, HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
}

// Creates the printing callback and hands it to the job. The object is created with no
// reference; the one taken here is given up right after the registration, so afterwards only
// the service keeps it alive, and a failed registration destroys it.
RunOutcome RegisterCallback(BITS::CJob& job) {
  CComObject<CMyCallback>* callback = nullptr;
  HRESULT result = CComObject<CMyCallback>::CreateInstance(&callback);
  if (FAILED(result)) return RunOutcome::Failed(RunFailure::kCreateCallback, result);
  BITS::CHandle<IUnknown> unknown;
  result = callback->QueryInterface(IID_IUnknown, unknown.ReceiveUntyped());
  if (FAILED(result)) {
    delete callback;  // it never had a reference, so nothing else will
    return RunOutcome::Failed(RunFailure::kCreateCallback, result);
  }
  result = job->SetNotifyInterface(unknown.get());
  unknown.Reset();
  if (FAILED(result)) return RunOutcome::Failed(RunFailure::kRegisterCallback, result);
  return RunOutcome::Succeeded();
}

void WriteProgressLine(BITS::CJob& job, BG_JOB_STATE state) {
  BG_JOB_PROGRESS progress{};
  // Without the counts there is nothing true to print; the next pass asks again.
  if (FAILED(job->GetProgress(&progress))) return;
  // One past the files done: all files done while still Transferring reads "File 2 of 1".
  const ULONG file_number = progress.FilesTransferred + 1;
  const std::u16string name = StateText(state);
  if (progress.BytesTotal == BG_SIZE_UNKNOWN) {
    wprintf(u"State:%s, File %u of %u, %I64u bytes of Unknown\n", name.c_str(), file_number,
            progress.FilesTotal, progress.BytesTransferred);
  } else {
    wprintf(u"State:%s, File %u of %u, %I64u bytes of %I64u bytes\n", name.c_str(), file_number,
            progress.FilesTotal, progress.BytesTransferred, progress.BytesTotal);
  }
}

// A job in an error state is asked to go on every time it is found so: the service decides
// whether the cause is gone.
void ReportErrorAndResume(BITS::CJob& job, BG_JOB_STATE state) {
  BITS::CError error;
  // A job that yields no error object prints empty texts, as a failed fetch does.
  job->GetError(error.Receive());
  std::u16string description;
  std::u16string context_description;
  std::u16string protocol;
  error.GetErrorDescription(description);
  error.GetErrorContextDescription(context_description);
  error.GetProtocol(protocol);
  wprintf(u"State:%s, Error Description:%s, Error Context:%s, Protocol:%s\n",
          StateText(state).c_str(), description.c_str(), context_description.c_str(),
          protocol.c_str());
  std::printf("Attempting to resume job\n");
  job->Resume();
}

// Polls until the job is transferred, then completes it. Cancelled and Acknowledged are
// final: nothing this run can call brings the job back, so they end the loop as failures.
RunOutcome PollUntilDone(BITS::CJob& job, const std::function<void(DWORD)>& wait) {
  for (;;) {
    wait(kPollIntervalMilliseconds);
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    HRESULT result = job->GetState(&state);
    if (FAILED(result)) return RunOutcome::Failed(RunFailure::kReadJobState, result);
    switch (state) {
      case BG_JOB_STATE_TRANSFERRING:
        WriteProgressLine(job, state);
        break;
      case BG_JOB_STATE_ERROR:
      case BG_JOB_STATE_TRANSIENT_ERROR:
        ReportErrorAndResume(job, state);
        break;
      case BG_JOB_STATE_TRANSFERRED:
        std::printf("Completing job\n");
        result = job->Complete();
        job.Reset();
        if (FAILED(result)) return RunOutcome::Failed(RunFailure::kCompleteJob, result);
        return RunOutcome::Succeeded();
      default:
        wprintf(u"State: %s\n", StateText(state).c_str());
        if (state == BG_JOB_STATE_CANCELLED) {
          return RunOutcome::Failed(RunFailure::kJobCancelled, E_ABORT);
        }
        if (state == BG_JOB_STATE_ACKNOWLEDGED) {
          return RunOutcome::Failed(RunFailure::kJobAcknowledged, E_ABORT);
        }
        break;
    }
  }
}

}  // namespace

RunOutcome RunDownloadPath(const BITS::CManager& manager, const char* const argv[]) {
  return RunDownloadPath(manager, argv, Sleep);
}

RunOutcome RunDownloadPath(const BITS::CManager& manager, const char* const argv[],
                           const std::function<void(DWORD)>& wait) {
  wprintf(u"Creating Job with display name \"%s\"\n", kSampleJobName);
  BITS::CJob job;
  GUID job_id{};
  HRESULT result = manager->CreateJob(kSampleJobName, BG_JOB_TYPE_DOWNLOAD, &job_id, job.Receive());
  if (FAILED(result)) return RunOutcome::Failed(RunFailure::kCreateJob, result);

  std::printf("Adding file to download\n");
  if (!ConvertsExactly(argv[1])) return RefuseArgument(job, RunFailure::kUrlNotText);
  if (!ConvertsExactly(argv[2])) return RefuseArgument(job, RunFailure::kLocalNameNotText);
  result = job->AddFile(CA2W(argv[1]), CA2W(argv[2]));
  if (FAILED(result)) {
    // A job whose file was refused can never run; leaving it would only make the next run
    // list it instead of downloading. Should the cancel fail too, that next run finds the job
    // and cancels it then, so the refusal stays the failure to report.
    job->Cancel();
    return RunOutcome::Failed(RunFailure::kAddFile, result);
  }
  job->SetPriority(BG_JOB_PRIORITY_FOREGROUND);

  std::printf("Setting notify interface\n");
  RunOutcome registered = RegisterCallback(job);
  if (registered.failed()) return registered;
  job->SetNotifyFlags(kNotifyFlags);

  std::printf("Resuming job\n");
  job->Resume();
  return PollUntilDone(job, wait);
}
