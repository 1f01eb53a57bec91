/*
 * Keeps full URLs in a map of jobs to file indexes, with one mutex held around each access.
 * Lookups return copies, so callers hold nothing that a later change could invalidate.
 */
#include "service/jobs/credential_book.h"

#include <utility>

#include "service/text/wide_text.h"

void CredentialBook::Remember(const GUID& id, std::int64_t index, std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  urls_[id][index] = std::move(url);
}

void CredentialBook::ForgetFile(const GUID& id, std::int64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find because operator[] would create an empty entry for an unknown job.
  if (auto found = urls_.find(id); found != urls_.end()) found->second.erase(index);
}

void CredentialBook::ForgetJob(const GUID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  urls_.erase(id);
}

std::vector<std::pair<std::int64_t, std::string>> CredentialBook::FullUrls(const GUID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto job = urls_.find(id);
  if (job == urls_.end()) return {};
  return {job->second.begin(), job->second.end()};
}

std::string CredentialBook::TransferUrl(const GUID& id, const FileRecord& file) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto job = urls_.find(id); job != urls_.end()) {
      if (auto url = job->second.find(file.index); url != job->second.end()) return url->second;
    }
  }
  // Reached when either the job or the file has no entry; the conversion needs only the caller's
  // record, so the lock is already released.
  return Utf16ToUtf8(file.remote_name);
}
