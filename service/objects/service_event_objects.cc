/*
 * Turns the ids and failures of notifications into COM objects: each method clears its
 * out-pointer, locks the weakly held service and returns what the matching maker gives.
 */
#include "service/objects/service_event_objects.h"

#include "service/objects/copy_error.h"
#include "service/objects/job.h"
#include "service/objects/job_file.h"

HRESULT ServiceEventObjects::Job(const GUID& id, IBackgroundCopyJob** job) {
  *job = nullptr;
  // The locked pointer keeps the service alive through the maker; before Bind, or once its last
  // owner is gone, it is null.
  std::shared_ptr<TransferService> service = service_.lock();
  if (!service) return E_UNEXPECTED;
  return JobObjectFor(service, id, job);
}

HRESULT ServiceEventObjects::File(const GUID& id, std::int64_t index, IBackgroundCopyFile** file) {
  *file = nullptr;
  std::shared_ptr<TransferService> service = service_.lock();
  if (!service) return E_UNEXPECTED;
  return MakeJobFile(service, id, index, file);
}

HRESULT ServiceEventObjects::Error(const GUID& id, const JobFailure& failure,
                                   IBackgroundCopyError** error) {
  *error = nullptr;
  std::shared_ptr<TransferService> service = service_.lock();
  if (!service) return E_UNEXPECTED;
  return MakeCopyError(service, id, failure, error);
}
