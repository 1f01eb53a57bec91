#include "service/objects/job_file.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/com/task_memory.h"
#include "service/jobs/transfer_service.h"
#include "service/objects/ref_count.h"
#include "service/text/wide_text.h"

namespace {

// Copies ranges into task memory that the caller frees. The results are cleared first and set only
// once the copy exists; a count of 0 succeeds with a null array and does not touch `ranges`.
HRESULT CopyRanges(const BG_FILE_RANGE* ranges, DWORD count, DWORD* out_count,
                   BG_FILE_RANGE** out_ranges) {
  if (out_count == nullptr || out_ranges == nullptr) return E_INVALIDARG;
  *out_count = 0;
  *out_ranges = nullptr;
  if (count == 0) return S_OK;
  auto* copy = static_cast<BG_FILE_RANGE*>(CoTaskMemAlloc(count * sizeof(BG_FILE_RANGE)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, ranges, count * sizeof(BG_FILE_RANGE));
  *out_count = count;
  *out_ranges = copy;
  return S_OK;
}

class JobFile final : public RefCountedObject<IBackgroundCopyFile6, IID_IBackgroundCopyFile,
                                              IID_IBackgroundCopyFile2, IID_IBackgroundCopyFile3,
                                              IID_IBackgroundCopyFile4, IID_IBackgroundCopyFile5,
                                              IID_IBackgroundCopyFile6> {
 public:
  JobFile(std::shared_ptr<TransferService> service, const GUID& id, FileRecord record,
          std::uint64_t generation)
      : service_(std::move(service)),
        id_(id),
        cached_(std::move(record)),
        cached_generation_(generation) {}

  // ---- IBackgroundCopyFile ----
  HRESULT GetRemoteName(LPWSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    HRESULT copied = S_OK;
    if (HRESULT hr = ReadCurrent(
            [&](const FileRecord& file) { copied = CopyToTaskMemory(file.remote_name, value); });
        FAILED(hr)) {
      return hr;
    }
    return copied;
  }
  HRESULT GetLocalName(LPWSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    // Never changes: no need to look again.
    std::lock_guard<std::mutex> lock(mutex_);
    return CopyToTaskMemory(cached_.local_name, value);
  }
  HRESULT GetProgress(BG_FILE_PROGRESS* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = BG_FILE_PROGRESS{};
    FileRecord file;
    // The stored bytes move with the generation; the live ones of a transfer here do not.
    if (HRESULT hr = ReadCurrent([&](const FileRecord& current) {
          file.index = current.index;
          file.bytes_total = current.bytes_total;
          file.filled = current.filled;
          file.completed = current.completed;
        });
        FAILED(hr)) {
      return hr;
    }
    service_->WithLiveProgress(id_, &file);
    value->BytesTotal = file.bytes_total;
    value->BytesTransferred = file.filled;
    value->Completed = file.completed ? TRUE : FALSE;
    return S_OK;
  }

  // ---- IBackgroundCopyFile2 ----
  HRESULT GetFileRanges(DWORD* count, BG_FILE_RANGE** ranges) override {
    // The whole file, always: ranged downloads are not offered.
    const BG_FILE_RANGE whole = {0, BG_LENGTH_TO_EOF};
    return CopyRanges(&whole, 1, count, ranges);
  }
  HRESULT SetRemoteName(LPCWSTR value) override {
    if (value == nullptr) return E_INVALIDARG;
    CheckedRemoteName remote;
    if (HRESULT hr = CheckRemoteName(value, &remote); FAILED(hr)) return hr;
    // The index is fetched, and its lock released, before the service is called. The cache is then
    // marked stale whether or not the change succeeded.
    HRESULT hr = service_->SetRemoteNames(id_, {{cached_index(), remote}});
    std::lock_guard<std::mutex> lock(mutex_);
    cached_generation_ = 0;
    return hr;
  }

  // ---- IBackgroundCopyFile3 ----
  HRESULT GetTemporaryName(LPWSTR* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    FileRecord file;
    if (HRESULT hr = Current(&file); FAILED(hr)) return hr;
    // Stored as UTF-8, unlike the remote and local names, so it is converted on the way out.
    return CopyToTaskMemory(Utf8ToUtf16(file.temporary_name), value);
  }
  // Validation belongs to peer caching, which does not exist here.
  HRESULT SetValidationState(BOOL) override { return E_NOTIMPL; }
  HRESULT GetValidationState(BOOL* state) override { return False(state); }
  HRESULT IsDownloadedFromPeer(BOOL* value) override { return False(value); }

  // ---- IBackgroundCopyFile4 ----
  HRESULT GetPeerDownloadStats(PUINT64 from_origin, PUINT64 from_peers) override {
    if (from_origin == nullptr || from_peers == nullptr) return E_INVALIDARG;
    FileRecord file;
    // Every byte received counts as coming from the origin: with 500 bytes filled, the results are
    // 500 and 0.
    if (HRESULT hr = service_->LoadFile(id_, cached_index(), &file); FAILED(hr)) return hr;
    *from_origin = file.filled;
    *from_peers = 0;
    return S_OK;
  }

  // ---- IBackgroundCopyFile5 ----
  HRESULT SetProperty(BITS_FILE_PROPERTY_ID, BITS_FILE_PROPERTY_VALUE) override {
    return E_NOTIMPL;
  }
  HRESULT GetProperty(BITS_FILE_PROPERTY_ID, BITS_FILE_PROPERTY_VALUE* value) override {
    // Cleared despite the failure, so a caller does not free a stray pointer.
    if (value != nullptr) value->String = nullptr;
    return E_NOTIMPL;
  }

  // ---- IBackgroundCopyFile6 ----
  // On-demand (random access) downloads are not offered.
  HRESULT UpdateDownloadPosition(UINT64) override { return E_NOTIMPL; }
  HRESULT RequestFileRanges(DWORD, const BG_FILE_RANGE*) override { return E_NOTIMPL; }
  HRESULT GetFilledFileRanges(DWORD* count, BG_FILE_RANGE** ranges) override {
    if (count == nullptr || ranges == nullptr) return E_INVALIDARG;
    *count = 0;
    *ranges = nullptr;
    FileRecord file;
    if (HRESULT hr = service_->LoadFile(id_, cached_index(), &file); FAILED(hr)) return hr;
    // The file fills from the start without gaps, so one range describes it: 4096 bytes give
    // offset 0 and length 4096. With nothing filled, the count is 0 and the array null.
    const BG_FILE_RANGE filled = {0, file.filled};
    return CopyRanges(&filled, file.filled > 0 ? 1 : 0, count, ranges);
  }

 private:
  ~JobFile() override = default;

  // Takes mutex_, so it must not be called with that lock held; Current reads cached_.index
  // directly for this reason.
  std::int64_t cached_index() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_.index;
  }

  // Runs `read` on the file as stored, under the object's lock: read again only when
  // something may have changed it.
  template <typename Read>
  HRESULT ReadCurrent(Read read) {
    std::uint64_t generation = service_->Generation();
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != cached_generation_) {
      FileRecord loaded;
      HRESULT hr = service_->LoadFile(id_, cached_.index, &loaded);
      // A file whose job was purged keeps answering with what was last read.
      if (FAILED(hr) && hr != BG_E_NOT_FOUND) return hr;
      if (SUCCEEDED(hr)) cached_ = std::move(loaded);
      cached_generation_ = generation;
    }
    read(cached_);
    return S_OK;
  }

  HRESULT Current(FileRecord* file) {
    return ReadCurrent([&](const FileRecord& current) { *file = current; });
  }

  // Answers for features that are not offered, without reading the record.
  static HRESULT False(BOOL* value) {
    if (value == nullptr) return E_INVALIDARG;
    *value = FALSE;
    return S_OK;
  }

  const std::shared_ptr<TransferService> service_;
  const GUID id_;
  std::mutex mutex_;
  FileRecord cached_;                // guarded by mutex_
  std::uint64_t cached_generation_;  // guarded by mutex_
};

}  // namespace

HRESULT MakeJobFile(const std::shared_ptr<TransferService>& service, const GUID& id,
                    std::int64_t index, IBackgroundCopyFile** file) {
  *file = nullptr;
  const std::uint64_t generation = service->Generation();
  FileRecord loaded;
  if (HRESULT hr = service->LoadFile(id, index, &loaded); FAILED(hr)) return hr;
  *file = new JobFile(service, id, std::move(loaded), generation);
  return S_OK;
}

HRESULT MakeJobFile(const std::shared_ptr<TransferService>& service, const GUID& id,
                    const FileRecord& record, std::uint64_t generation,
                    IBackgroundCopyFile** file) {
  *file = new JobFile(service, id, record, generation);
  return S_OK;
}
