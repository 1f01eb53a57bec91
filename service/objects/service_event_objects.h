// The objects of the notifications (notify/event_objects.h), made as the job, file and error
// objects of this folder over a service.
#pragma once

#include <memory>

#include "service/notify/event_objects.h"

class TransferService;

// Makes its objects over the service bound to it (Bind), which it does not keep alive: once
// the service is gone, nothing more can be made and no call is made.
class ServiceEventObjects final : public EventObjects {
 public:
  // Once, before the service is shared with another thread.
  void Bind(std::weak_ptr<TransferService> service) { service_ = std::move(service); }

  HRESULT Job(const GUID& id, IBackgroundCopyJob** job) override;
  HRESULT File(const GUID& id, std::int64_t index, IBackgroundCopyFile** file) override;
  HRESULT Error(const GUID& id, const JobFailure& failure, IBackgroundCopyError** error) override;

 private:
  std::weak_ptr<TransferService> service_;
};
