// Reaching an object of a single-threaded apartment from another thread.
//
// An ApartmentReference is taken on the apartment's own thread and holds one reference to the
// object. Any thread may then post a call to it: the call runs later on the apartment's
// thread while that thread waits in Sleep (platform/win32/sleep.h), never at the same time as
// the thread's own code. The final Release runs on the apartment's thread too. When the
// apartment ends (its last CoUninitialize) the references still held for it are released
// there and calls not yet run are dropped; posting to an ended apartment does nothing. A
// reference may outlive its apartment and be used or destroyed on any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

// On an apartment's thread: runs the calls posted to it before this call, as a call that
// leaves the apartment lets in the calls that wait for it. Does nothing on another thread.
void RunWaitingCalls();

class ApartmentReference {
 public:
  // Takes a reference to `object` for the calling thread's apartment. E_POINTER for null,
  // CO_E_NOTINITIALIZED when the calling thread is not in an apartment. On failure *out is
  // empty.
  static HRESULT Create(IUnknown* object, std::shared_ptr<ApartmentReference>* out);

  virtual ~ApartmentReference() = default;

  // Queues `call` to run on the apartment's thread with the object. Thread-safe. Returns
  // false when the apartment has ended or the reference was dropped.
  virtual bool Post(std::function<void(IUnknown* object)> call) = 0;

  // Gives up the reference; later posts return false. The Release runs on the apartment's
  // thread: at once when called there with no call of this reference still waiting and no
  // posted call running, otherwise posted behind the calls posted earlier, which still run
  // first. Thread-safe; later calls do nothing. Destroying the reference drops it.
  virtual void Drop() = 0;

  // True on the apartment's own thread.
  virtual bool IsApartmentThread() const = 0;
};
