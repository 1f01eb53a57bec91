/*
 * Hands out file objects one position at a time from a list of file records fixed at creation.
 * MakeFileEnumerator starts at the first record, and Next turns records into objects through
 * MakeJobFile, passing the generation the list was read at. Clones share the same immutable list,
 * but each has its own position and lock. Only the position changes after construction, so it
 * alone needs the mutex.
 */
#include "service/objects/file_enumerator.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "service/objects/job_file.h"
#include "service/objects/ref_count.h"
#include "service/objects/release_handed.h"

namespace {

// The file enumerator: a snapshot of the job's files, read when it was made.
class FileEnumerator final
    : public RefCountedObject<IEnumBackgroundCopyFiles, IID_IEnumBackgroundCopyFiles> {
 public:
  FileEnumerator(std::shared_ptr<TransferService> service, const GUID& job,
                 std::shared_ptr<const std::vector<FileRecord>> files, std::uint64_t generation,
                 std::size_t position)
      : service_(std::move(service)),
        job_(job),
        files_(std::move(files)),
        generation_(generation),
        position_(position) {}

  HRESULT Next(ULONG wanted, IBackgroundCopyFile** files, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    // `fetched` may be null only when one element is wanted, since S_OK or S_FALSE then tells the
    // whole count.
    if (files == nullptr || (fetched == nullptr && wanted != 1)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG count = 0;
    while (count < wanted && position_ < files_->size()) {
      if (HRESULT hr =
              MakeJobFile(service_, job_, (*files_)[position_], generation_, &files[count]);
          FAILED(hr)) {
        ReleaseHanded(files, count);
        return hr;
      }
      ++count;
      ++position_;
    }
    if (fetched != nullptr) *fetched = count;
    // With 5 files and the position at 3, asking for 4 gives 2 objects and S_FALSE; asking for 0
    // gives S_OK.
    return count == wanted ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cannot wrap: the position never passes the size. With 5 files and the position at 3, Skip(4)
    // stops at 5 and returns S_FALSE.
    std::size_t left = files_->size() - position_;
    position_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    return S_OK;
  }

  // The clone continues from the current position, not from the start.
  HRESULT Clone(IEnumBackgroundCopyFiles** clone) override {
    if (clone == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *clone = new FileEnumerator(service_, job_, files_, generation_, position_);
    return S_OK;
  }

  HRESULT GetCount(ULONG* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<ULONG>(files_->size());
    return S_OK;
  }

 private:
  ~FileEnumerator() override = default;

  const std::shared_ptr<TransferService> service_;
  const GUID job_;
  const std::shared_ptr<const std::vector<FileRecord>> files_;
  const std::uint64_t generation_;  // of the service when the files were read
  std::mutex mutex_;
  std::size_t position_;  // guarded by mutex_
};

}  // namespace

HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::shared_ptr<const std::vector<FileRecord>> files,
                           std::uint64_t generation, IEnumBackgroundCopyFiles** enumerator) {
  *enumerator = new FileEnumerator(service, job, std::move(files), generation, 0);
  return S_OK;
}
