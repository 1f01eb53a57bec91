#include "jobs/wake_callback.h"

HRESULT CWakeCallback::OnJobError(BITS::CJob&, BITS::CError&) {
  woken_ = true;
  return S_OK;
}

HRESULT CWakeCallback::OnJobModification(BITS::CJob&, DWORD) {
  woken_ = true;
  return S_OK;
}

HRESULT CWakeCallback::OnTransferred(BITS::CJob&) {
  woken_ = true;
  return S_OK;
}

bool CWakeCallback::TakeWake() {
  const bool woken = woken_;
  woken_ = false;
  return woken;
}
