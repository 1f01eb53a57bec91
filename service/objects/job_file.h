// The file objects: IBackgroundCopyFile to IBackgroundCopyFile6, a free-threaded handle onto
// one file row of a job.
#pragma once

#include <memory>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// A new file object (one reference) for file `index` of job `id`; `record`, when given, is
// the row as just read. BG_E_NOT_FOUND when the file is not stored.
HRESULT MakeJobFile(const std::shared_ptr<TransferService>& service, const GUID& id,
                    std::int64_t index, IBackgroundCopyFile** file,
                    const FileRecord* record = nullptr);
