#include "service/daemon/resumed_jobs_host.h"

#include <cstdio>
#include <vector>

#include "service/store/transfer_environment.h"
#include "service/text/job_id_text.h"
#include "service/user_service.h"

namespace {

// A client that transferred a job itself may die without a word to anyone: its job is looked
// for this often even when the store says that nothing changed.
constexpr std::chrono::seconds kLivenessLookInterval(2);
// A service is started by a client that is about to hand it a job: that client sends the
// credentials of the job's URLs first, then its wake-up. Jobs left by a dead process are
// taken over only after this long, or at the first wake-up, so that a job whose client
// started the service does not go out without the credentials on their way.
constexpr std::chrono::seconds kStartGrace(1);

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

}  // namespace

ResumedJobsHost::~ResumedJobsHost() {
  if (service_) service_->Shutdown();
}

HRESULT ResumedJobsHost::Begin(ServiceLog* log, std::string* why) {
  log_ = log;
  if (!SetUpTransfersForLogins()) log_->Write("the http library could not be set up");
  if (HRESULT hr = OpenServiceForCurrentUser(&service_, why,
                                             [log](const std::string& line) { log->Write(line); });
      FAILED(hr)) {
    return hr;
  }
  first_look_ = std::chrono::steady_clock::now() + kStartGrace;
  // Until the first look, there may be work: the service does not end idle before it.
  resumed_ = true;
  return S_OK;
}

bool ResumedJobsHost::HasWork() {
  const auto now = std::chrono::steady_clock::now();
  if (now < first_look_) return resumed_;
  const std::uint64_t generation = service_->Generation();
  if (generation != seen_generation_ || now - last_look_ >= kLivenessLookInterval) TakeOver();
  return resumed_;
}

void ResumedJobsHost::OnWake() {
  first_look_ = std::chrono::steady_clock::time_point();
  TakeOver();
}

void ResumedJobsHost::OnCredentials(const GUID& job, std::uint32_t file_index,
                                    std::string_view url) {
  std::string why;
  if (FAILED(service_->AcceptCredentials(job, file_index, url, &why))) {
    log_->Write("refused the login for file " + std::to_string(file_index) + " of job " +
                JobIdText(job) + ": " + why);
  }
}

void ResumedJobsHost::OnProxyLogin(const GUID& job, std::string_view variable,
                                   std::string_view value) {
  std::string why;
  if (FAILED(service_->AcceptProxyLogin(job, variable, value, &why))) {
    // The variable's name is one of a few known ones, or else shown as its length only.
    const std::string name = IsProxyVariable(variable)
                                 ? std::string(variable)
                                 : "of " + std::to_string(variable.size()) + " bytes";
    log_->Write("refused the login for the proxy variable " + name + " of job " + JobIdText(job) +
                ": " + why);
  }
}

void ResumedJobsHost::OnNetworkChanged(bool connected) {
  if (connected != connected_) {
    log_->Write(connected ? "a route leaves the machine: jobs that wait for the network go on"
                          : "no route leaves the machine: jobs that need the network wait");
  }
  connected_ = connected;
  service_->NetworkChanged(connected);
}

void ResumedJobsHost::TakeOver() {
  last_look_ = std::chrono::steady_clock::now();
  seen_generation_ = service_->Generation();
  // A job that another process completed or cancelled takes its logins with it.
  if (HRESULT hr = service_->ForgetEndedJobs(); FAILED(hr)) {
    log_->Write("cannot look at the store for ended jobs (" + Hex(hr) + ")");
  }
  std::vector<GUID> taken;
  bool resumed = false;
  if (HRESULT hr = service_->TakeOverResumed(&taken, &resumed); FAILED(hr)) {
    // The store is busy or failing: the work is still there, and the next look tries again.
    log_->Write("cannot look at the store for resumed jobs (" + Hex(hr) + ")");
    resumed_ = true;
    return;
  }
  for (const GUID& id : taken) log_->Write("transferring job " + JobIdText(id));
  // Commands left due by a process that died after its move, or by a client that transferred
  // a job itself; and while a program runs, the service stays to log how it ends.
  const bool commands_running = service_->RunDueCommands();
  resumed_ = resumed || commands_running;
}
