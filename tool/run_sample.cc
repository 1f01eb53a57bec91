#include "tool/run_sample.h"

#include <cstdio>

#include "platform/bits.h"
#include "platform/com/runtime.h"
#include "tool/download_path.h"
#include "tool/listing_path.h"

namespace {

RunOutcome RunWithCom(int argc, char* argv[]) {
  if (argc != 3) return RunOutcome::Failed(RunFailure::kUsage, S_OK);
  HRESULT result = CoInitialize(nullptr);
  // S_FALSE: this thread already had COM; that counts as started, and is balanced the same.
  if (FAILED(result)) return RunOutcome::Failed(RunFailure::kStartCom, result);
  RunOutcome outcome = RunSample(argv);
  CoUninitialize();
  return outcome;
}

// The current user's jobs. A failed EnumJobs or GetCount leaves the list empty, so the run
// downloads, and so does an EnumJobs that succeeded without handing out an enumerator; only
// a list that cannot be held fails the run.
HRESULT ListJobs(const BITS::CManager& manager, BITS::CJobList& jobs) {
  BITS::CHandle<IEnumBackgroundCopyJobs> enumerator;
  // A failed call that handed out an enumerator anyway still has it released, by the handle.
  if (FAILED(manager->EnumJobs(0, enumerator.Receive())) || !enumerator) return S_OK;
  return jobs.FillFrom(enumerator.get());
}

}  // namespace

int QuilloryMain(int argc, char* argv[]) { return ReportRunOutcome(RunWithCom(argc, argv)); }

RunOutcome RunSample(const char* const argv[]) {
  return RunSample(argv, RunPaths{RunDownloadPath, RunListingPath});
}

RunOutcome RunSample(const char* const argv[], const RunPaths& paths) {
  std::printf("Initializing BITS Manager\n");
  BITS::CManager manager;
  HRESULT result = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                                    IID_IBackgroundCopyManager, manager.ReceiveUntyped());
  // Without a manager nothing after this can work, and there is nobody to ask for a text.
  if (FAILED(result)) return RunOutcome::Failed(RunFailure::kConnectToService, result);
  std::printf("Enumerating BITS jobs\n");

  // Declared after the manager, so released before it, first entry to last.
  BITS::CJobList jobs;
  RunOutcome outcome = RunOutcome::Succeeded();
  result = ListJobs(manager, jobs);
  if (FAILED(result)) {
    outcome = RunOutcome::Failed(RunFailure::kListJobs, result);
  } else if (jobs.empty()) {
    outcome = paths.download(manager, argv);
  } else {
    paths.listing(manager, jobs);
  }
  if (outcome.failed()) manager.GetErrorDescription(outcome.result, outcome.service_text);
  return outcome;
}
