// The job and file enumerators. Each is a snapshot taken when it was made: jobs or files
// added later are not in it, and the objects it hands out read their current state.
//
// The job enumerator keeps only the jobs' ids and reads the jobs as it hands them out, a few
// at a time, so that a long queue is never held twice over (records here, objects in the
// caller); a job gone from the store by then is passed over.
#pragma once

#include <memory>
#include <vector>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service, std::vector<GUID> jobs,
                          IEnumBackgroundCopyJobs** enumerator);

HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::vector<FileRecord> files, IEnumBackgroundCopyFiles** enumerator);
