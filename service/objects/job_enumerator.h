// The job enumerator, a snapshot taken when it was made: jobs added later are not in it, and
// the job objects it hands out read their current state.
//
// It keeps only where it is in the listing of the queue and reads the jobs as it hands them
// out, a page at a time, so that its memory and the cost of each job stay the same however
// long the queue is; the jobs that were not final when it was made, oldest first, those that
// ended since included; a job gone from the store by then is passed over.
#pragma once

#include <memory>

#include "platform/bits.h"

class TransferService;

// Fails with the store's failure (*enumerator then null).
HRESULT MakeJobEnumerator(const std::shared_ptr<TransferService>& service,
                          IEnumBackgroundCopyJobs** enumerator);
