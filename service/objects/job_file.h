// The file objects: IBackgroundCopyFile to IBackgroundCopyFile6, a free-threaded handle onto
// one file row of a job.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// A new file object (one reference) for file `index` of job `id`, read from the store.
// BG_E_NOT_FOUND when the file is not stored.
HRESULT MakeJobFile(const std::shared_ptr<TransferService>& service, const GUID& id,
                    std::int64_t index, IBackgroundCopyFile** file);

// The same for a row read already, at the service's generation `generation` (read before the
// row): the object answers from it until the generation moves.
HRESULT MakeJobFile(const std::shared_ptr<TransferService>& service, const GUID& id,
                    const FileRecord& record, std::uint64_t generation, IBackgroundCopyFile** file);
