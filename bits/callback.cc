#include "bits/callback.h"

#include <new>

namespace BITS {

namespace {

// The service cannot take an exception back through its call; a failed text copy inside a
// handler reaches it as the result code for it.
template <typename Handler>
HRESULT CallHandler(Handler&& handler) {
  try {
    return handler();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

HRESULT CCallback::JobTransferred(IBackgroundCopyJob* pJob) {
  CBorrowed<CJob> job(pJob);
  return CallHandler([&] { return OnTransferred(job); });
}

HRESULT CCallback::JobError(IBackgroundCopyJob* pJob, IBackgroundCopyError* pError) {
  CBorrowed<CJob> job(pJob);
  CBorrowed<CError> error(pError);
  return CallHandler([&] { return OnJobError(job, error); });
}

HRESULT CCallback::JobModification(IBackgroundCopyJob* pJob, DWORD dwReserved) {
  CBorrowed<CJob> job(pJob);
  return CallHandler([&] { return OnJobModification(job, dwReserved); });
}

}  // namespace BITS
