#include "tests/fakes/scripted_manager.h"

namespace fakes {

ScriptedManager::ScriptedManager(CallLog& log)
    : ScriptedObject(log, "manager"),
      jobs(log, "jobs", IID_IEnumBackgroundCopyJobs),
      enum_jobs(ObjectReply<ScriptedJobEnumerator>{S_OK, &jobs}) {
  // Both entries go through the IBackgroundCopyManager base. A void* made from the ScriptedObject
  // base would have another address, and the receiver's cast back would be wrong.
  Implement(IID_IUnknown, static_cast<IUnknown*>(pointer()));
  Implement(IID_IBackgroundCopyManager, pointer());
}

void ScriptedManager::HandOut(IBackgroundCopyManager** out) {
  AddReference();
  *out = pointer();
}

HRESULT ScriptedManager::CreateInstance(REFIID riid, void** ppv) {
  // The count may still be zero here, so the reference check of Record would report a false
  // violation.
  RecordCreation("CreateInstance(" + LogInterfaceName(riid) + ")");
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // Taken before the interface is looked at, so a request that ends in E_NOINTERFACE uses up a
  // reply too.
  HRESULT result = create_instance.Take();
  if (FAILED(result)) return result;
  if (riid == IID_IUnknown) {
    AddReference();
    *ppv = static_cast<IUnknown*>(pointer());
  } else if (riid == IID_IBackgroundCopyManager) {
    AddReference();
    *ppv = pointer();
  } else {
    return E_NOINTERFACE;
  }
  return result;
}

HRESULT ScriptedManager::QueryInterface(REFIID riid, void** ppvObject) {
  return AnswerQueryInterface(riid, ppvObject);
}
ULONG ScriptedManager::AddRef() { return CountAddRef(); }
ULONG ScriptedManager::Release() { return CountRelease(); }

HRESULT ScriptedManager::CreateJob(LPCWSTR DisplayName, BG_JOB_TYPE Type, GUID* pJobId,
                                   IBackgroundCopyJob** ppJob) {
  Record("CreateJob(" + LogText(DisplayName) + ", " + std::to_string(Type) + ")");
  if (pJobId == nullptr || ppJob == nullptr) return E_POINTER;
  CreateJobReply reply = create_job.Take();
  // The id and the job are filled in whenever the reply has them, whatever its result. Without a
  // scripted id the caller's GUID stays untouched.
  if (reply.id) *pJobId = *reply.id;
  *ppJob = nullptr;
  if (reply.job != nullptr) reply.job->HandOut(ppJob);
  return reply.result;
}

HRESULT ScriptedManager::GetJob(REFGUID jobID, IBackgroundCopyJob** ppJob) {
  // An identifier is logged as an interface identifier is, spelled out.
  Record("GetJob(" + LogInterfaceName(jobID) + ")");
  if (ppJob == nullptr) return E_POINTER;
  ObjectReply<ScriptedJob> reply = get_job.Take();
  *ppJob = nullptr;
  if (reply.object != nullptr) reply.object->HandOut(ppJob);
  return reply.result;
}

HRESULT ScriptedManager::EnumJobs(DWORD dwFlags, IEnumBackgroundCopyJobs** ppEnum) {
  Record("EnumJobs(" + std::to_string(dwFlags) + ")");
  if (ppEnum == nullptr) return E_POINTER;
  ObjectReply<ScriptedJobEnumerator> reply = enum_jobs.Take();
  *ppEnum = nullptr;
  if (reply.object != nullptr) reply.object->HandOut(ppEnum);
  return reply.result;
}

HRESULT ScriptedManager::GetErrorDescription(HRESULT hResult, DWORD LanguageId,
                                             LPWSTR* pErrorDescription) {
  Record("GetErrorDescription(" + LogHex(static_cast<std::uint32_t>(hResult)) + ", " +
         LogHex(LanguageId) + ")");
  // An entry for the code wins and can be given again and again; get_error_description advances
  // just for codes without one.
  auto scripted = error_descriptions.find(hResult);
  TextReply reply =
      scripted != error_descriptions.end() ? scripted->second : get_error_description.Take();
  return AnswerText(reply, pErrorDescription);
}

}  // namespace fakes
