// The way to the user's service process (service/daemon/), as the jobs side sees it: the
// jobs that a client resumes are handed to it, and transferred in this process only when it
// cannot run.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/store/job_record.h"

class BackgroundService {
 public:
  virtual ~BackgroundService() = default;

  // Gives the service the full URLs of job `job`'s files that carry a user part (file index
  // and URL), starting it when none runs. On failure *why says in words why the service
  // cannot take the job (never with a credential).
  virtual HRESULT SendCredentials(
      const GUID& job, const std::vector<std::pair<std::int64_t, std::string>>& full_urls,
      std::string* why) = 0;
  // Gives the service the whole values, logins included, of the proxy variables that the
  // client resuming job `job` has (name and value), starting it when none runs; *why as above.
  virtual HRESULT SendProxyLogins(const GUID& job,
                                  const std::vector<std::pair<std::string, std::string>>& proxies,
                                  std::string* why) = 0;
  // Asks the service to look at the store now, starting it when none runs; *why as above.
  virtual HRESULT Wake(std::string* why) = 0;

  // Keeps where a user or a developer can find it (the client's log) that this process
  // transfers job `job` itself, and `why`.
  virtual void LogFallback(const GUID& job, const std::string& why) = 0;
};
