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

// The same for a job read at the service's generation `generation` (read before it), with its
// files as stored in `files` while they are kept: a new object answers from them (its
// progress, its file list) until the generation moves or they are let go.
HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const JobRecord& record,
                     std::uint64_t generation, std::weak_ptr<const std::vector<FileRecord>> files,
                     IBackgroundCopyJob** job);
