#include "service/jobs/credential_book.h"

#include <utility>

#include "service/text/wide_text.h"

void CredentialBook::Remember(const GUID& id, std::int64_t index, std::string_view url,
                              std::string shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = urls_[id][index];
  held_bytes_ -= entry.url.size();
  entry.url = SecretText(url);
  entry.shown = std::move(shown);
  held_bytes_ += entry.url.size();
}

void CredentialBook::ForgetFile(const GUID& id, std::int64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto job = urls_.find(id);
  if (job == urls_.end()) return;
  if (auto file = job->second.find(index); file != job->second.end()) {
    held_bytes_ -= file->second.url.size();
    job->second.erase(file);
  }
  if (job->second.empty()) urls_.erase(job);
}

void CredentialBook::ForgetJob(const GUID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto job = urls_.find(id);
  if (job == urls_.end()) return;
  for (const auto& [index, entry] : job->second) held_bytes_ -= entry.url.size();
  urls_.erase(job);
}

std::vector<GUID> CredentialBook::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<GUID> ids;
  ids.reserve(urls_.size());
  for (const auto& [id, files] : urls_) ids.push_back(id);
  return ids;
}

std::size_t CredentialBook::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_bytes_;
}

std::vector<std::pair<std::int64_t, std::string>> CredentialBook::FullUrls(const GUID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::int64_t, std::string>> urls;
  auto job = urls_.find(id);
  if (job == urls_.end()) return urls;
  for (const auto& [index, entry] : job->second) urls.emplace_back(index, entry.url.view());
  return urls;
}

std::string CredentialBook::TransferUrl(const GUID& id, const FileRecord& file) {
  std::string stored = Utf16ToUtf8(file.remote_name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto job = urls_.find(id); job != urls_.end()) {
    // Another process may have pointed the file elsewhere since: the login was for the URL
    // it replaced.
    if (auto url = job->second.find(file.index);
        url != job->second.end() && url->second.shown == stored) {
      return std::string(url->second.url.view());
    }
  }
  return stored;
}
