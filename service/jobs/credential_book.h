// The full URLs (user name and password included) of jobs' files: kept in memory only, never
// in the store, so that a transfer can log in where the stored URL, rebuilt without them,
// cannot. A client keeps those of the files it added; the service process those that clients
// hand it (TransferService::AcceptCredentials). A full URL is only ever the stored URL with
// its login: a transfer takes it while its form without the login is the file's stored URL,
// and the stored one once the file points elsewhere. What is forgotten is overwritten first.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/store/job_record.h"
#include "service/text/secret_text.h"

class CredentialBook {
 public:
  // The full URL `url` of file `index` of job `id`, whose form without the login is `shown`
  // (remote_url.h), in place of what was kept for it.
  void Remember(const GUID& id, std::int64_t index, std::string_view url, std::string shown);
  // Drops what was kept for file `index` of job `id` (its new URL has no login).
  void ForgetFile(const GUID& id, std::int64_t index);
  // Drops everything kept for job `id` (it ended).
  void ForgetJob(const GUID& id);

  // The jobs that something is kept for.
  std::vector<GUID> Jobs();
  // The bytes of the full URLs kept, for a bound on the book.
  std::size_t HeldBytes();

  // The full URLs kept for job `id`, by file index, for the service process.
  std::vector<std::pair<std::int64_t, std::string>> FullUrls(const GUID& id);

  // The URL to transfer a file from: the full URL kept for it while it is the stored URL
  // with a login, else the stored one.
  std::string TransferUrl(const GUID& id, const FileRecord& file);

 private:
  struct Entry {
    SecretText url;
    std::string shown;  // UTF-8
  };

  std::mutex mutex_;
  std::map<GUID, std::map<std::int64_t, Entry>, GuidLess> urls_;  // guarded by mutex_
  std::size_t held_bytes_ = 0;                                    // guarded by mutex_
};
