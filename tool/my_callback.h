// CMyCallback: the notification object the download path registers with its job. Each
// handler prints one wide line to standard output, built from the service's texts (a text the
// service does not deliver prints empty), and returns S_OK. It only reports: the poll loop
// resumes and completes the job.
//
// Create it as CComObject<CMyCallback> (platform/atl/com_object.h); threads and failures as
// BITS::CCallback (bits/callback.h).
#pragma once

#include "bits/callback.h"
#include "bits/handles.h"
#include "platform/com/hresult.h"
#include "platform/win32/types.h"

class CMyCallback : public BITS::CCallback {
 public:
  // "OnJobError called, Description:<display name>, Error Description:..., Error
  // Context:..., Protocol:..."; the first field is the job's display name.
  HRESULT OnJobError(BITS::CJob& job, BITS::CError& error) override;
  // "OnJobModification called, Job Description:<display name>"; `reserved` is not used.
  HRESULT OnJobModification(BITS::CJob& job, DWORD reserved) override;
  // "OnTransferred called, Job Description:<display name>".
  HRESULT OnTransferred(BITS::CJob& job) override;
};
