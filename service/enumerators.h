// The job and file enumerators. Each is a snapshot taken when it was made: jobs or files
// added later are not in it, and the objects it hands out read their current state.
#pragma once

#include <memory>
#include <vector>

#include "platform/bits.h"
#include "service/job_record.h"

class TransferService;

HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service,
                          std::vector<JobRecord> jobs, IEnumBackgroundCopyJobs** enumerator);

HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::vector<FileRecord> files, IEnumBackgroundCopyFiles** enumerator);
