/*
 * Hands out COM job and file objects one batch at a time from a list fixed at creation. The two
 * factory functions move the caller's list into shared constant storage and start an enumerator at
 * position zero. Next turns the records from the current position on into objects through the
 * traits' Make, so an object is built only when it is asked for. Clones share the list but keep
 * their own position and mutex.
 */
#include "service/enumerators.h"

#include <mutex>
#include <utility>

#include "service/job.h"
#include "service/job_file.h"
#include "service/ref_count.h"
#include "service/transfer_service.h"

namespace {

// Both enumerators: a shared, immutable snapshot and a position in it. `Traits` names the
// interface, its element and how an element is made from a record.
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
    // Without `fetched` the caller could not learn of a short batch, so it may be null only when
    // exactly one element is wanted.
    if (elements == nullptr || (fetched == nullptr && wanted != 1)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG count = 0;
    // Vanished records use up a position but no output slot, so a batch falls short only when the
    // list runs out. With three records left, one of them gone, Next(3) fills two slots and
    // returns S_FALSE.
    while (count < wanted && position_ < records_->size()) {
      HRESULT hr = Traits::Make(service_, job_, (*records_)[position_], &elements[count]);
      // Gone from the store since the snapshot (a job purged or deleted by another process):
      // there is nothing left to hand out for it.
      if (hr == BG_E_NOT_FOUND) {
        ++position_;
        continue;
      }
      if (FAILED(hr)) {
        // On failure the caller gets no objects: the references already placed in the array are
        // released and their slots nulled.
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
    // Cannot wrap below zero, because position_ never passes the size. With five records and
    // position 3, Skip(4) finds two left, stops at 5 and returns S_FALSE.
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
    // Holds the position still while it is copied; the clone then moves independently.
    std::lock_guard<std::mutex> lock(mutex_);
    *clone = new SnapshotEnumerator(service_, job_, records_, position_);
    return S_OK;
  }

  HRESULT GetCount(ULONG* count) override {
    // Needs no lock: the list never changes, and the count covers all of it, whatever the
    // position.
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
  std::size_t position_;  // guarded by mutex_
};

struct JobTraits {
  using Interface = IEnumBackgroundCopyJobs;
  using Element = IBackgroundCopyJob;
  using Record = GUID;
  static constexpr const IID& kIid = IID_IEnumBackgroundCopyJobs;
  // The unnamed GUID is the enumerator's own job, which means nothing for a list of jobs;
  // MakeJobEnumerator passes GUID_NULL there.
  static HRESULT Make(const std::shared_ptr<TransferService>& service, const GUID&, const GUID& id,
                      IBackgroundCopyJob** job) {
    return JobObjectFor(service, id, job);
  }
};

struct FileTraits {
  using Interface = IEnumBackgroundCopyFiles;
  using Element = IBackgroundCopyFile;
  using Record = FileRecord;
  static constexpr const IID& kIid = IID_IEnumBackgroundCopyFiles;
  static HRESULT Make(const std::shared_ptr<TransferService>& service, const GUID& job,
                      const FileRecord& record, IBackgroundCopyFile** file) {
    return MakeJobFile(service, job, record.index, file, &record);
  }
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
