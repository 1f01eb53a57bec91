// The file enumerator of a job (EnumFiles), a snapshot of its files as read when it was
// made; the file objects it hands out read their current state.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// `files` as read at the service's generation `generation` (read before them).
HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::shared_ptr<const std::vector<FileRecord>> files,
                           std::uint64_t generation, IEnumBackgroundCopyFiles** enumerator);
