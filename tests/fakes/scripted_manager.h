// ScriptedManager: the job manager, IBackgroundCopyManager, named "manager".
//
//   CreateJob   create_job, E_NOTIMPL until scripted: "manager.CreateJob(BITS Sample Job, 0)".
//   EnumJobs    enum_jobs, by default S_OK handing out `jobs`: "manager.EnumJobs(0)".
//   GetErrorDescription  the reply in error_descriptions for the code asked about, else
//               get_error_description (E_NOTIMPL until scripted):
//               "manager.GetErrorDescription(0x80040154, 0x400)".
//   GetJob      get_job, E_NOTIMPL until scripted; a reply with a job hands it out:
//               "manager.GetJob({6B29FC40-CA47-1067-B31D-00DD010662DA})".
//
// Creation: CoCreateInstance reaches the manager once a ManagerClassRegistration is alive
// (tests/fakes/manager_class_registration.h). It records "manager.CreateInstance(<interface>)"
// and answers create_instance: a success hands out the manager as asked (E_NOINTERFACE for an
// interface it does not implement), a failure code hands out nothing.
#pragma once

#include <map>
#include <string>

#include "platform/bits.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"
#include "tests/fakes/scripted_enumerator.h"
#include "tests/fakes/scripted_job.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {

using ScriptedJobEnumerator =
    ScriptedEnumerator<IEnumBackgroundCopyJobs, IBackgroundCopyJob, ScriptedJob>;

class ScriptedManager final : public ScriptedObject, public IBackgroundCopyManager {
 public:
  explicit ScriptedManager(CallLog& log);

  IBackgroundCopyManager* pointer() { return this; }
  void HandOut(IBackgroundCopyManager** out);

  // The current user's jobs, named "jobs"; EnumJobs hands it out by default.
  ScriptedJobEnumerator jobs;

  Responses<HRESULT> create_instance{S_OK};
  Responses<CreateJobReply> create_job{CreateJobReply{E_NOTIMPL}};
  Responses<ObjectReply<ScriptedJobEnumerator>> enum_jobs;
  std::map<HRESULT, TextReply> error_descriptions;
  Responses<TextReply> get_error_description{TextReply{E_NOTIMPL}};
  Responses<ObjectReply<ScriptedJob>> get_job{ObjectReply<ScriptedJob>{E_NOTIMPL}};

  // The class factory's work, as CoCreateInstance asks for it.
  HRESULT CreateInstance(REFIID riid, void** ppv);

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT CreateJob(LPCWSTR DisplayName, BG_JOB_TYPE Type, GUID* pJobId,
                    IBackgroundCopyJob** ppJob) override;
  HRESULT GetJob(REFGUID jobID, IBackgroundCopyJob** ppJob) override;
  HRESULT EnumJobs(DWORD dwFlags, IEnumBackgroundCopyJobs** ppEnum) override;
  HRESULT GetErrorDescription(HRESULT hResult, DWORD LanguageId,
                              LPWSTR* pErrorDescription) override;
};

}  // namespace fakes
