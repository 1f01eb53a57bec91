#include "service/objects/enumerators.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "service/objects/job.h"
#include "service/objects/job_file.h"
#include "service/objects/ref_count.h"
#include "service/jobs/transfer_service.h"

namespace {

// Both enumerators: a shared, immutable snapshot and a position in it. `Traits` names the
// interface, its element and its Maker, which makes the element of a position of the
// snapshot; each enumerator has a Maker of its own, used under its lock.
template <typename Traits>
class SnapshotEnumerator final : public RefCountedObject<typename Traits::Interface, Traits::kIid> {
 public:
  using Interface = typename Traits::Interface;
  using Element = typename Traits::Element;
  using Records = std::vector<typename Traits::Record>;

  SnapshotEnumerator(std::shared_ptr<TransferService> service, const GUID& job,
                     std::shared_ptr<const Records> records, std::size_t position)
      : service_(std::move(service)),
        job_(job),
        records_(std::move(records)),
        position_(position) {}

  HRESULT Next(ULONG wanted, Element** elements, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (elements == nullptr || (fetched == nullptr && wanted != 1)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG count = 0;
    while (count < wanted && position_ < records_->size()) {
      HRESULT hr = maker_.Make(service_, job_, *records_, position_, &elements[count]);
      // Gone from the store since the snapshot (a job purged or deleted by another process):
      // there is nothing left to hand out for it.
      if (hr == BG_E_NOT_FOUND) {
        ++position_;
        continue;
      }
      if (FAILED(hr)) {
        for (ULONG i = 0; i < count; ++i) {
          elements[i]->Release();
          elements[i] = nullptr;
        }
        return hr;
      }
      ++count;
      ++position_;
    }
    if (fetched != nullptr) *fetched = count;
    return count == wanted ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t left = records_->size() - position_;
    position_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(Interface** clone) override {
    if (clone == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *clone = new SnapshotEnumerator(service_, job_, records_, position_);
    return S_OK;
  }

  HRESULT GetCount(ULONG* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<ULONG>(records_->size());
    return S_OK;
  }

 private:
  ~SnapshotEnumerator() override = default;

  const std::shared_ptr<TransferService> service_;
  const GUID job_;
  const std::shared_ptr<const Records> records_;
  std::mutex mutex_;
  std::size_t position_;          // guarded by mutex_
  typename Traits::Maker maker_;  // guarded by mutex_
};

struct JobTraits {
  using Interface = IEnumBackgroundCopyJobs;
  using Element = IBackgroundCopyJob;
  using Record = GUID;
  static constexpr const IID& kIid = IID_IEnumBackgroundCopyJobs;

  // Reads the jobs from the store a batch at a time, as they are handed out: one read per
  // batch rather than per job, and never more than a batch of records held. A batch read
  // before something changed is read again, so that no job starts from a stale record.
  class Maker {
   public:
    HRESULT Make(const std::shared_ptr<TransferService>& service, const GUID&,
                 const std::vector<GUID>& ids, std::size_t position, IBackgroundCopyJob** job) {
      std::uint64_t generation = service->Generation();
      if (position < first_ || position >= first_ + batch_.size() || generation != generation_) {
        if (HRESULT hr = ReadBatch(service, ids, position, generation); FAILED(hr)) return hr;
      }
      const std::optional<JobRecord>& record = batch_[position - first_];
      if (!record) return BG_E_NOT_FOUND;
      return JobObjectFor(service, *record, job);
    }

   private:
    static constexpr std::size_t kBatch = 64;

    HRESULT ReadBatch(const std::shared_ptr<TransferService>& service, const std::vector<GUID>& ids,
                      std::size_t position, std::uint64_t generation) {
      batch_.clear();
      std::span<const GUID> wanted =
          std::span(ids).subspan(position, std::min(kBatch, ids.size() - position));
      std::vector<JobRecord> records;
      if (HRESULT hr = service->LoadJobs(wanted, &records); FAILED(hr)) return hr;
      first_ = position;
      generation_ = generation;
      batch_.resize(wanted.size());
      // The store gives the rows in its own order; a batch is small enough to match by id.
      for (JobRecord& record : records) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
          if (wanted[i] == record.id) {
            batch_[i] = std::move(record);
            break;
          }
        }
      }
      return S_OK;
    }

    std::size_t first_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<std::optional<JobRecord>> batch_;  // of ids[first_, first_ + size)
  };
};

struct FileTraits {
  using Interface = IEnumBackgroundCopyFiles;
  using Element = IBackgroundCopyFile;
  using Record = FileRecord;
  static constexpr const IID& kIid = IID_IEnumBackgroundCopyFiles;

  // The snapshot holds the records themselves.
  struct Maker {
    HRESULT Make(const std::shared_ptr<TransferService>& service, const GUID& job,
                 const std::vector<FileRecord>& files, std::size_t position,
                 IBackgroundCopyFile** file) {
      return MakeJobFile(service, job, files[position].index, file, &files[position]);
    }
  };
};

}  // namespace

HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service, std::vector<GUID> jobs,
                          IEnumBackgroundCopyJobs** enumerator) {
  auto records = std::make_shared<const std::vector<GUID>>(std::move(jobs));
  *enumerator = new SnapshotEnumerator<JobTraits>(service, GUID_NULL, std::move(records), 0);
  return S_OK;
}

HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::vector<FileRecord> files, IEnumBackgroundCopyFiles** enumerator) {
  auto records = std::make_shared<const std::vector<FileRecord>>(std::move(files));
  *enumerator = new SnapshotEnumerator<FileTraits>(service, job, std::move(records), 0);
  return S_OK;
}
