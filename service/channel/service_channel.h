// A client's BackgroundService (service/jobs/background_service.h): the service process
// reached over its socket by ServiceClient, started on demand; and the client's log, where a
// client that transfers a job itself says why, and the client's notes go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/channel/service_client.h"
#include "service/channel/service_log.h"
#include "service/jobs/background_service.h"

// The client's log in the state directory, beside the service's: as bounded as the
// service's log, and like it never given a credential.
inline constexpr char kClientLogName[] = "client.log";

class ServiceChannel final : public BackgroundService {
 public:
  HRESULT SendCredentials(const GUID& job,
                          const std::vector<std::pair<std::int64_t, std::string>>& full_urls,
                          std::string* why) override;
  HRESULT SendProxyLogins(const GUID& job,
                          const std::vector<std::pair<std::string, std::string>>& proxies,
                          std::string* why) override;
  HRESULT Wake(std::string* why) override;
  // Not to standard error, which is the tool's user's.
  void LogFallback(const GUID& job, const std::string& why) override;
  // Any other line of this process for the client's log, which names the process.
  void Log(const std::string& line);

 private:
  ServiceClient client_{ServiceClient::kCallTimeout,
                        [this](const std::string& note) { Log(note); }};
  std::mutex log_mutex_;
  std::unique_ptr<ServiceLog> log_;  // opened on first use; guarded by log_mutex_
};
