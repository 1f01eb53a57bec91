// The job objects: IBackgroundCopyJob to IBackgroundCopyJob5, IBackgroundCopyJobHttpOptions
// and IBitsTokenOptions on one object per job and process, a free-threaded handle onto the
// job's row in the store.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// The job object of `id`, with a new reference: the one alive in this process, or a new one.
// BG_E_NOT_FOUND when the job is not stored. On failure *job is null.
HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const GUID& id,
                     IBackgroundCopyJob** job);

// The same for a job just read from the store: a new object starts from `record` instead of
// reading it again.
HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const JobRecord& record,
                     IBackgroundCopyJob** job);

// Files as stored that a job object may answer from while their holder keeps them (the job
// enumerator, its page of jobs). Threads: any.
class ReadFiles {
 public:
  virtual ~ReadFiles() = default;
  // Job `id`'s files as stored when the holder's jobs were read (or later), in index order;
  // null when they are not at hand.
  virtual std::shared_ptr<const std::vector<FileRecord>> Of(const GUID& id) = 0;
};

// The same for a job read at the service's generation `generation` (read before it): a new
// object answers its progress and file list from `files` while they are kept and the
// generation has not moved.
HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const JobRecord& record,
                     std::uint64_t generation, std::weak_ptr<ReadFiles> files,
                     IBackgroundCopyJob** job);
