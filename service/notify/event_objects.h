// The objects that a notification hands to its callback, made by whoever owns the job objects
// (objects/service_event_objects.h), so that the notifier only posts.
//
// Threads: the methods run in the callback's apartment, when the call runs there.
#pragma once

#include <cstdint>

#include "platform/bits.h"
#include "service/store/job_record.h"

class EventObjects {
 public:
  virtual ~EventObjects() = default;

  // Each gives a new reference, or a failure when the object cannot be made (the job is
  // gone, or the service is going away): then the call is not made.
  virtual HRESULT Job(const GUID& id, IBackgroundCopyJob** job) = 0;
  virtual HRESULT File(const GUID& id, std::int64_t index, IBackgroundCopyFile** file) = 0;
  virtual HRESULT Error(const GUID& id, const JobFailure& failure,
                        IBackgroundCopyError** error) = 0;
};
