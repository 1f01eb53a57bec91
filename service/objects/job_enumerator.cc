#include "service/objects/job_enumerator.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/jobs/transfer_service.h"
#include "service/objects/job.h"
#include "service/objects/ref_count.h"
#include "service/objects/release_handed.h"

namespace {

// The files of a page of the listing's small jobs, read with the page: a caller that walks
// the jobs one after another answers their progress and file lists from them, and one that
// takes every job first (the tool's listing) finds the page gone by the time it asks.
// Unchanged once made. Threads: any.
class PageFiles final : public ReadFiles {
 public:
  PageFiles(std::vector<GUID> jobs,
            std::vector<std::shared_ptr<const std::vector<FileRecord>>> files)
      : jobs_(std::move(jobs)), files_(std::move(files)) {}

  std::shared_ptr<const std::vector<FileRecord>> Of(const GUID& id) override {
    auto job = std::find(jobs_.begin(), jobs_.end(), id);
    if (job == jobs_.end()) return nullptr;
    return files_[job - jobs_.begin()];
  }

 private:
  const std::vector<GUID> jobs_;
  const std::vector<std::shared_ptr<const std::vector<FileRecord>>> files_;  // by jobs_
};

// The job enumerator: the listing (transfer_service.h) that EnumJobs began, read a page at a
// time as the jobs are handed out, so that a listing's getters read little more: the files of
// a page's jobs that have few are read with it (PageFiles). It holds a page and its place,
// however long the queue: one read per page rather than several per job. A page read before
// something changed is read again from its place, so that no job starts from a stale record.
class JobEnumerator final
    : public RefCountedObject<IEnumBackgroundCopyJobs, IID_IEnumBackgroundCopyJobs> {
 public:
  JobEnumerator(std::shared_ptr<TransferService> service, const JobListing& listing,
                std::int64_t position, std::optional<ListingKey> after)
      : service_(std::move(service)), listing_(listing), position_(position), after_(after) {}

  HRESULT Next(ULONG wanted, IBackgroundCopyJob** jobs, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (jobs == nullptr || (fetched == nullptr && wanted != 1)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG count = 0;
    while (count < wanted) {
      const JobRecord* record = nullptr;
      if (HRESULT hr = Step(&record); FAILED(hr)) {
        ReleaseHanded(jobs, count);
        return hr;
      }
      if (record == nullptr) break;
      if (HRESULT hr = JobObjectFor(service_, *record, page_generation_, page_files_, &jobs[count]);
          FAILED(hr)) {
        ReleaseHanded(jobs, count);
        return hr;
      }
      ++count;
    }
    if (fetched != nullptr) *fetched = count;
    return count == wanted ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG skipped = 0; skipped < count; ++skipped) {
      const JobRecord* record = nullptr;
      if (HRESULT hr = Step(&record); FAILED(hr)) return hr;
      if (record == nullptr) return S_FALSE;
    }
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    after_.reset();
    page_.clear();
    page_files_.reset();
    return S_OK;
  }

  HRESULT Clone(IEnumBackgroundCopyJobs** clone) override {
    if (clone == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *clone = new JobEnumerator(service_, listing_, position_, after_);
    return S_OK;
  }

  HRESULT GetCount(ULONG* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<ULONG>(listing_.count);
    return S_OK;
  }

 private:
  static constexpr std::int64_t kPage = 64;
  // A job of more files reads them when asked: a page holds at most kPage times as many.
  static constexpr std::int64_t kMostFilesRead = 16;

  ~JobEnumerator() override = default;

  // Moves past the next job of the listing; *record is it, or null past the last one (the
  // listing's count, or the store's end: a job gone since is passed over). Under mutex_.
  HRESULT Step(const JobRecord** record) {
    *record = nullptr;
    if (position_ >= listing_.count) return S_OK;
    const std::uint64_t generation = service_->Generation();
    if (next_in_page_ >= page_.size() || generation != page_generation_) {
      if (HRESULT hr = ReadPage(generation); FAILED(hr)) return hr;
      if (page_.empty()) return S_OK;
    }
    *record = &page_[next_in_page_++];
    after_ = ListingKey{(*record)->creation_time, (*record)->id};
    ++position_;
    return S_OK;
  }

  HRESULT ReadPage(std::uint64_t generation) {
    page_.clear();
    page_files_.reset();
    next_in_page_ = 0;
    const std::int64_t limit = std::min(kPage, listing_.count - position_);
    std::vector<std::optional<std::vector<FileRecord>>> files;
    if (HRESULT hr = service_->LoadListingPage(listing_, after_ ? &*after_ : nullptr, limit,
                                               kMostFilesRead, &page_, &files);
        FAILED(hr)) {
      page_.clear();
      return hr;
    }
    page_generation_ = generation;
    std::vector<GUID> small;
    std::vector<std::shared_ptr<const std::vector<FileRecord>>> small_files;
    for (std::size_t i = 0; i < page_.size(); ++i) {
      if (!files[i]) continue;
      small.push_back(page_[i].id);
      small_files.push_back(std::make_shared<const std::vector<FileRecord>>(std::move(*files[i])));
    }
    page_files_ = std::make_shared<PageFiles>(std::move(small), std::move(small_files));
    return S_OK;
  }

  const std::shared_ptr<TransferService> service_;
  const JobListing listing_;
  std::mutex mutex_;
  // Guarded by mutex_: the jobs passed so far, the last of them, and the page read after it.
  std::int64_t position_;
  std::optional<ListingKey> after_;
  std::vector<JobRecord> page_;
  std::shared_ptr<PageFiles> page_files_;
  std::size_t next_in_page_ = 0;
  std::uint64_t page_generation_ = 0;
};

}  // namespace

HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service,
                          IEnumBackgroundCopyJobs** enumerator) {
  *enumerator = nullptr;
  JobListing listing;
  if (HRESULT hr = service->BeginListing(&listing); FAILED(hr)) return hr;
  *enumerator = new JobEnumerator(service, listing, 0, std::nullopt);
  return S_OK;
}
