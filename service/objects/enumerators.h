// The job and file enumerators. Each is a snapshot taken when it was made: jobs or files
// added later are not in it, and the objects it hands out read their current state.
//
// The job enumerator keeps only where it is in the listing of the queue and reads the jobs as
// it hands them out, a page at a time, so that its memory and the cost of each job stay the
// same however long the queue is; the jobs that were not final when it was made, oldest first,
// those that ended since included; a job gone from the store by then is passed over.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// Fails with the store's failure (*enumerator then null).
HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service,
                          IEnumBackgroundCopyJobs** enumerator);

// `files` as read at the service's generation `generation` (read before them).
HRESULT MakeFileEnumerator(const std::shared_ptr<TransferService>& service, const GUID& job,
                           std::shared_ptr<const std::vector<FileRecord>> files,
                           std::uint64_t generation, IEnumBackgroundCopyFiles** enumerator);
