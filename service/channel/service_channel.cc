/*
 * Passes each call to the one ServiceClient, entry by entry, and stops at the first failure,
 * leaving its words in *why. Entries sent before that stay sent. Log lines, the client's notes
 * among them, all go through Log, which opens the file on first use and writes under log_mutex_.
 */
#include "service/channel/service_channel.h"

#include <unistd.h>

#include "service/channel/private_directory.h"
#include "service/text/job_id_text.h"

HRESULT ServiceChannel::SendCredentials(
    const GUID& job, const std::vector<std::pair<std::int64_t, std::string>>& full_urls,
    std::string* why) {
  for (const auto& [index, url] : full_urls) {
    // Checked before the cast, which would wrap: 4294967296 would become 0 and give file 0 another
    // file's login.
    if (index < 0 || index > UINT32_MAX) {
      *why = "a file index that the channel cannot carry";
      return E_INVALIDARG;
    }
    HRESULT hr = client_.SendCredentials(job, static_cast<std::uint32_t>(index), url, why);
    if (FAILED(hr)) return hr;
  }
  // An empty list also ends here, with the service neither reached nor started and *why untouched.
  return S_OK;
}

HRESULT ServiceChannel::SendProxyLogins(
    const GUID& job, const std::vector<std::pair<std::string, std::string>>& proxies,
    std::string* why) {
  for (const auto& [variable, value] : proxies) {
    HRESULT hr = client_.SendProxyLogin(job, variable, value, why);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ServiceChannel::Wake(std::string* why) { return client_.Wake(why); }

void ServiceChannel::LogFallback(const GUID& job, const std::string& why) {
  Log("transfers job " + JobIdText(job) + " itself: the service cannot take it: " + why);
}

void ServiceChannel::Log(const std::string& text) {
  const std::string line = "pid " + std::to_string(getpid()) + " " + text;
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (!log_) {
    std::unique_ptr<PrivateDirectory> state;
    // No usable state directory: no store either, so no job comes this far.
    if (FAILED(PrivateDirectory::OpenState(&state))) return;
    if (FAILED(ServiceLog::ToFile(*state, kClientLogName, kServiceLogMaxBytes, &log_))) return;
  }
  log_->Write(line);
}
