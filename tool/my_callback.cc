#include "tool/my_callback.h"

#include <string>

#include "platform/crt/wide_stdio.h"

// The accessors' results are not looked at: a failed fetch leaves its text empty, and the
// line is printed all the same.

HRESULT CMyCallback::OnJobError(BITS::CJob& job, BITS::CError& error) {
  std::u16string display_name;
  std::u16string description;
  std::u16string context_description;
  std::u16string protocol;
  job.GetDisplayName(display_name);
  error.GetErrorDescription(description);
  error.GetErrorContextDescription(context_description);
  error.GetProtocol(protocol);
  wprintf(
      u"OnJobError called, Description:%s, Error Description:%s, Error Context:%s, "
      u"Protocol:%s\n",
      display_name.c_str(), description.c_str(), context_description.c_str(), protocol.c_str());
  return S_OK;
}

HRESULT CMyCallback::OnJobModification(BITS::CJob& job, DWORD /*reserved*/) {
  std::u16string display_name;
  job.GetDisplayName(display_name);
  wprintf(u"OnJobModification called, Job Description:%s\n", display_name.c_str());
  return S_OK;
}

HRESULT CMyCallback::OnTransferred(BITS::CJob& job) {
  std::u16string display_name;
  job.GetDisplayName(display_name);
  wprintf(u"OnTransferred called, Job Description:%s\n", display_name.c_str());
  return S_OK;
}
