// The composition root: puts the default pieces of the service together (the job store,
// the job objects that notifications hand out, the service thread and its engines) and
// registers the manager class with the class table.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/jobs/background_service.h"
#include "service/jobs/service_limits.h"
#include "service/jobs/transfer_service.h"
#include "service/store/job_store.h"

// The service of the calling user's store (store_directory.h) for a client: the jobs it
// resumes go to the user's service process (service/daemon/), or are transferred here when
// that cannot run. Opened on first use and kept
// until the process ends: at exit, before the static objects that were there when it started
// are destroyed, its service thread is stopped and joined (Shutdown), whoever still holds
// it. Fails with the failure of the store or its folder (store_errors.h,
// store_directory.h); *failure then says in words (UTF-8) what failed and names the store's
// file or folder, for the text after the code's. Empty on success.
HRESULT ServiceForCurrentUser(std::shared_ptr<TransferService>* service, std::string* failure);

// Where a service writes what it does on its own, one line at a time (its notify commands:
// scheduling/notify_commands.h); never a credential. Called from any thread until the
// service is shut down.
using ServiceLogLine = std::function<void(const std::string&)>;

// A service over `store` with every default piece; its service thread starts when it first
// claims a job. With `background` it hands the jobs it resumes to the service process;
// without, it transfers them itself (as the service process does). Its lines go to `log`
// (nowhere without). For the user's store use ServiceForCurrentUser; tests build their own.
std::shared_ptr<TransferService> StartService(std::unique_ptr<JobStore> store, ServiceLimits limits,
                                              std::unique_ptr<BackgroundService> background = {},
                                              ServiceLogLine log = {});

// The user's store opened for a process of its own (the service process): what
// ServiceForCurrentUser does, but the service is this caller's alone, hands nothing on and
// writes its lines to `log` (the client's write to the client's log).
HRESULT OpenServiceForCurrentUser(std::shared_ptr<TransferService>* service, std::string* failure,
                                  ServiceLogLine log);

// For the service process, which clients hand their logins to before it transfers: sets the
// transfers' libraries up now, so that the memory they give back is overwritten from the
// first login on (curl_transfer_engine.h). False when that failed; each transfer then says so.
bool SetUpTransfersForLogins();
