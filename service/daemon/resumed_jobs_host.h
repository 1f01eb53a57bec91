// The transfers that the service process hosts: every resumed job of the user's store that no
// live process transfers, taken over at start, at every wake-up and whenever the store
// changes, and transferred by the service's engines (user_service.h, scheduling/); and, at the
// same looks, the notify command lines left due (scheduling/notify_commands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/channel/service_log.h"
#include "service/daemon/transfer_host.h"
#include "service/jobs/transfer_service.h"

class ResumedJobsHost final : public TransferHost {
 public:
  // Its transfers stop where they are, their bytes saved; the jobs read QUEUED and nobody's,
  // so that the next service (or client) goes on with them.
  ~ResumedJobsHost() override;

  HRESULT Begin(ServiceLog* log, std::string* why) override;
  // True while any job is resumed, whoever transfers it: a client that transfers one itself
  // may die, and its job is then taken over here. True too while a notify program that the
  // service started runs, so that the log says how it ended.
  bool HasWork() override;
  void OnWake() override;
  // Into the service's memory (jobs/credential_book.h, store/transfer_environment.h), as
  // TransferService::AcceptCredentials and AcceptProxyLogin decide; a refusal is logged, with
  // the job and why, never the URL or the proxy.
  void OnCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) override;
  void OnProxyLogin(const GUID& job, std::string_view variable, std::string_view value) override;
  // To the service's transfers, which hold back or retry the jobs that need a network.
  void OnNetworkChanged(bool connected) override;

 private:
  // Takes over the jobs that nobody transfers and forgets the logins of those that ended.
  void TakeOver();

  ServiceLog* log_ = nullptr;
  std::shared_ptr<TransferService> service_;
  bool resumed_ = false;   // as of the last look
  bool connected_ = true;  // as the network was last told
  std::uint64_t seen_generation_ = 0;
  std::chrono::steady_clock::time_point last_look_;
  std::chrono::steady_clock::time_point first_look_;  // no takeover before it (kStartGrace)
};
