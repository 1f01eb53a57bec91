// wait, and the commands that act on named jobs: suspend, resume, cancel, complete, priority.
#include <unistd.h>

#include <string>

#include "client/job_id_text.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/interrupt.h"
#include "jobs/job_selection.h"
#include "jobs/job_waiter.h"
#include "jobs/service_text.h"

namespace {

std::string IdOf(const BITS::CJob& job) {
  GUID id{};
  job->GetId(&id);
  return RegistryJobId(id);
}

}  // namespace

int RunWait(const BITS::CManager& manager, const CommandLine& line) {
  CatchInterrupt();
  Selection selection = SelectJobs(manager, line.operands, line.name);
  if (selection.status != kExitSuccess) {
    ReportError(selection.error);
    return selection.status;
  }
  int status = kExitSuccess;
  for (const auto& job : selection.jobs) {
    WaitRequest request;
    request.complete = line.complete;
    request.timeout_seconds = line.timeout_seconds;
    request.mode = line.quiet              ? DisplayMode::kQuiet
                   : isatty(STDERR_FILENO) ? DisplayMode::kTerminal
                                           : DisplayMode::kLines;
    if (selection.jobs.size() > 1) {
      GUID id{};
      (*job)->GetId(&id);
      request.label = ShortJobId(id) + ": ";
    }
    const WaitOutcome outcome = WaitForJob(manager, *job, request);
    if (outcome.status == kExitDetached) {
      ReportError("detached: the jobs go on in the background; wait again with the same command");
      return kExitDetached;
    }
    if (outcome.status != kExitSuccess) {
      ReportError(outcome.error);
      if (status == kExitSuccess) status = outcome.status;
    }
  }
  return status;
}

int RunJobAction(const BITS::CManager& manager, const CommandLine& line) {
  std::vector<std::string> typed = line.operands;
  std::optional<BG_JOB_PRIORITY> priority;
  if (line.command == Command::kPriority) {
    priority = ParsePriority(typed.back());
    typed.pop_back();
  }
  Selection selection = SelectJobs(manager, typed, line.name);
  if (selection.status != kExitSuccess) {
    ReportError(selection.error);
    return selection.status;
  }
  int status = kExitSuccess;
  for (const auto& job : selection.jobs) {
    HRESULT hr = E_UNEXPECTED;
    switch (line.command) {
      case Command::kSuspend:
        hr = (*job)->Suspend();
        break;
      case Command::kResume:
        hr = (*job)->Resume();
        break;
      case Command::kCancel:
        hr = (*job)->Cancel();
        break;
      case Command::kComplete:
        hr = (*job)->Complete();
        break;
      case Command::kPriority:
        hr = (*job)->SetPriority(*priority);
        break;
      default:
        break;
    }
    if (FAILED(hr)) {
      ReportError("cannot " + line.command_name + " the job " + IdOf(*job) + ": " +
                  ServiceText(manager, hr));
      status = kExitJobFailed;
    }
  }
  return status;
}
