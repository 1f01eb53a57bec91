// add and get: a new job with its files, resumed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/job_id_text.h"
#include "client/unicode_text.h"
#include "jobs/commands.h"
#include "jobs/exit_status.h"
#include "jobs/interrupt.h"
#include "jobs/job_waiter.h"
#include "jobs/notify_command_line.h"
#include "jobs/service_text.h"

namespace {

// What a new job is called when no --name is given: its first file's name, which is what a
// user most likely looks for in the list.
std::string DefaultName(const std::string& file) {
  const std::size_t slash = file.find_last_of('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return base.empty() ? file : base;
}

// A failed step of making the job: the job can never run as asked, so it is not left.
int Abandon(BITS::CJob& job, const std::string& message) {
  if (job) job->Cancel();
  ReportError(message);
  return kExitJobFailed;
}

// Texts for the service, refused when not UTF-8: a replaced byte would fetch another URL or
// save under another name.
bool Wide(const std::string& text, const char* what, std::u16string& out) {
  if (ExactUtf16(text, out)) return true;
  ReportError(std::string("the ") + what + " \"" + text + "\" is not UTF-8 text");
  return false;
}

// Creates the job with its name, description, priority and files; kExitSuccess and `job`
// filled, or the status after the error line (nothing left behind).
int CreateJobWithFiles(const BITS::CManager& manager, const CommandLine& line,
                       BG_JOB_PRIORITY default_priority, BITS::CJob& job) {
  std::vector<std::u16string> texts;
  for (std::size_t i = 0; i < line.operands.size(); ++i) {
    std::u16string text;
    if (!Wide(line.operands[i], i % 2 == 0 ? "URL" : "file name", text)) return kExitUsage;
    texts.push_back(std::move(text));
  }
  std::u16string name;
  if (!Wide(line.name.value_or(DefaultName(line.operands[1])), "name", name)) return kExitUsage;
  std::u16string description;
  if (line.description && !Wide(*line.description, "description", description)) {
    return kExitUsage;
  }

  GUID id{};
  HRESULT hr = manager->CreateJob(name.c_str(), BG_JOB_TYPE_DOWNLOAD, &id, job.Receive());
  if (FAILED(hr) || !job) {
    ReportError("cannot create the job: " + ServiceText(manager, hr));
    // A full queue is a refusal; anything else is a queue that cannot be used.
    return hr == BG_E_TOO_MANY_JOBS_PER_USER ? kExitJobFailed : kExitQueueUnusable;
  }
  if (line.description && FAILED(hr = job->SetDescription(description.c_str()))) {
    return Abandon(job, "cannot set the description: " + ServiceText(manager, hr));
  }
  if (FAILED(hr = job->SetPriority(line.priority.value_or(default_priority)))) {
    return Abandon(job, "cannot set the priority: " + ServiceText(manager, hr));
  }
  std::vector<BG_FILE_INFO> files;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
    files.push_back({texts[i].data(), texts[i + 1].data()});
  }
  hr = job->AddFileSet(static_cast<ULONG>(files.size()), files.data());
  if (FAILED(hr)) {
    // Asked right away, on this thread, the service says which name it refused and why.
    const std::string why = ServiceText(manager, hr);
    const std::string what = files.size() == 1
                                 ? "cannot add " + line.operands[0] + " as " + line.operands[1]
                                 : "cannot add the files";
    return Abandon(job, what + ": " + why);
  }
  return kExitSuccess;
}

int SetNotifyCommand(const BITS::CManager& manager, BITS::CJob& job, const std::string& program,
                     const std::vector<std::string>& words, ULONG flags) {
  BITS::CHandle<IBackgroundCopyJob2> job2;
  HRESULT hr = job->QueryInterface(IID_IBackgroundCopyJob2, job2.ReceiveUntyped());
  std::u16string wide_program;
  std::u16string parameters;
  if (!Wide(program, "program", wide_program) ||
      !Wide(JoinCommandLine(words), "command line", parameters)) {
    job->Cancel();
    return kExitUsage;
  }
  if (SUCCEEDED(hr)) hr = job2->SetNotifyCmdLine(wide_program.c_str(), parameters.c_str());
  if (SUCCEEDED(hr)) hr = job->SetNotifyFlags(flags);
  if (FAILED(hr)) {
    return Abandon(job, "cannot set the notify command line: " + ServiceText(manager, hr));
  }
  return kExitSuccess;
}

}  // namespace

int RunAdd(const BITS::CManager& manager, const CommandLine& line) {
  BITS::CJob job;
  if (int status = CreateJobWithFiles(manager, line, BG_JOB_PRIORITY_NORMAL, job)) return status;
  GUID id{};
  job->GetId(&id);
  if (line.complete) {
    // Nothing of this command runs by then: the service starts the program again to put the
    // files in place.
    const std::string self = ThisProgram();
    if (self.empty()) return Abandon(job, "cannot find the path of this program");
    if (int status =
            SetNotifyCommand(manager, job, self, {"quillory-jobs", "complete", RegistryJobId(id)},
                             BG_NOTIFY_JOB_TRANSFERRED)) {
      return status;
    }
  } else if (!line.notify.empty()) {
    if (int status = SetNotifyCommand(manager, job, line.notify.front(), line.notify,
                                      BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR)) {
      return status;
    }
  }
  if (HRESULT hr = job->Resume(); FAILED(hr)) {
    return Abandon(job, "cannot start the job: " + ServiceText(manager, hr));
  }
  std::printf("%s\n", RegistryJobId(id).c_str());
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitJobFailed;
}

int RunGet(const BITS::CManager& manager, const CommandLine& line) {
  CatchInterrupt();
  BITS::CJob job;
  if (int status = CreateJobWithFiles(manager, line, BG_JOB_PRIORITY_FOREGROUND, job))
    return status;
  WaitRequest request;
  request.complete = true;
  request.cancel_on_failure = true;
  request.set_notify_flags = true;
  request.timeout_seconds = line.timeout_seconds;
  request.mode = line.quiet              ? DisplayMode::kQuiet
                 : isatty(STDERR_FILENO) ? DisplayMode::kTerminal
                                         : DisplayMode::kLines;
  if (HRESULT hr = job->Resume(); FAILED(hr)) {
    return Abandon(job, "cannot start the job: " + ServiceText(manager, hr));
  }
  const WaitOutcome outcome = WaitForJob(manager, job, request);
  if (outcome.status == kExitDetached) {
    GUID id{};
    job->GetId(&id);
    const std::string shown = RegistryJobId(id);
    ReportError("detached: the job " + shown + " goes on in the background");
    ReportError("wait for it with: quillory-jobs wait --complete " + shown +
                "; cancel it with: quillory-jobs cancel " + shown);
  } else if (!outcome.error.empty()) {
    ReportError(outcome.error);
  }
  return outcome.status;
}
