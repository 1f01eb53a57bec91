// BITS::CCallback: the base of the program's notification object. The service calls its
// IBackgroundCopyCallback methods; each wraps the pointers it is given in borrowed handles
// (no reference taken or released, bits/interface_handle.h) and passes them to a virtual
// handler, whose result goes back to the service unchanged.
//
// Instantiate a derived class as CComObject<Derived> (platform/atl/com_object.h), which
// supplies IUnknown: the interface map answers IBackgroundCopyCallback, and IUnknown through
// it, with the object's own pointer.
//
// Threads: single-threaded model. The object lives in its creator's apartment and the service
// reaches it only there, so the handlers run on that thread, one at a time, between the
// thread's own steps.
//
// Failures: a handler may throw std::bad_alloc (a text copy that cannot be had); the method
// that called it returns E_OUTOFMEMORY, so no exception reaches the service.
#pragma once

#include "bits/handles.h"
#include "platform/atl/bits_interface_ids.h"
#include "platform/atl/com_object_root.h"
#include "platform/atl/thread_model.h"
#include "platform/bits.h"
#include "platform/com/hresult.h"
#include "platform/win32/types.h"

namespace BITS {

class CCallback : public CComObjectRootEx<CComSingleThreadModel>, public IBackgroundCopyCallback {
 public:
  BEGIN_COM_MAP(CCallback)
  COM_INTERFACE_ENTRY(IBackgroundCopyCallback)
  END_COM_MAP()

  // IBackgroundCopyCallback. Each calls its handler: JobTransferred OnTransferred, JobError
  // OnJobError, JobModification OnJobModification with `dwReserved` unchanged.
  HRESULT JobTransferred(IBackgroundCopyJob* pJob) override;
  HRESULT JobError(IBackgroundCopyJob* pJob, IBackgroundCopyError* pError) override;
  HRESULT JobModification(IBackgroundCopyJob* pJob, DWORD dwReserved) override;

  virtual ~CCallback() = default;

  // The handles are borrowed for the length of the call: a handler must not keep them.
  virtual HRESULT OnJobError(CJob& job, CError& error) = 0;
  virtual HRESULT OnJobModification(CJob& job, DWORD reserved) = 0;
  virtual HRESULT OnTransferred(CJob& job) = 0;
};

}  // namespace BITS
