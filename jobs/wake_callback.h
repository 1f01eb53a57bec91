// The callback that wakes a wait: each notification only marks that something changed, and
// the wait looks at the job itself.
#pragma once

#include "bits/callback.h"

class CWakeCallback : public BITS::CCallback {
 public:
  HRESULT OnJobError(BITS::CJob&, BITS::CError&) override;
  HRESULT OnJobModification(BITS::CJob&, DWORD) override;
  HRESULT OnTransferred(BITS::CJob&) override;

  // Whether a notification came since the last call.
  bool TakeWake();

 private:
  bool woken_ = false;
};
