// The full URLs (user name and password included) of the files added in this process: kept
// in its memory only, never in the store, so that a transfer can log in where the stored
// URL, rebuilt without them, cannot.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/store/job_record.h"

class CredentialBook {
 public:
  // The full URL of file `index` of job `id`, replacing what was kept for it.
  void Remember(const GUID& id, std::int64_t index, std::string url);
  // Drops what was kept for file `index` of job `id` (its new URL has no login).
  void ForgetFile(const GUID& id, std::int64_t index);
  // Drops everything kept for job `id` (it ended).
  void ForgetJob(const GUID& id);

  // The full URLs kept for job `id`, by file index, for the service process.
  std::vector<std::pair<std::int64_t, std::string>> FullUrls(const GUID& id);

  // The URL to transfer a file from: the full URL given in this process, else the stored one.
  std::string TransferUrl(const GUID& id, const FileRecord& file);

 private:
  std::mutex mutex_;
  std::map<GUID, std::map<std::int64_t, std::string>, GuidLess> urls_;  // guarded by mutex_
};
