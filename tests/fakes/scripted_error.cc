/*
 * Answers a caller's questions about a job error with replies that a test sets beforehand. Each
 * getter records its call and then takes its next reply: the text getters from their own public
 * Responses, GetError and GetFile from a map that the constructor fills. Interface queries and
 * reference counts go through ScriptedObject, which the constructor tells which interfaces to
 * answer.
 */
#include "tests/fakes/scripted_error.h"

#include <cstdlib>
#include <utility>

namespace fakes {

ScriptedError::ScriptedError(CallLog& log, std::string name)
    : ScriptedObject(log, std::move(name)) {
  Implement(IID_IUnknown, static_cast<IUnknown*>(pointer()));
  Implement(IID_IBackgroundCopyError, pointer());
  other_results_.emplace("GetError", Responses<HRESULT>(E_NOTIMPL));
  other_results_.emplace("GetFile", Responses<HRESULT>(E_NOTIMPL));
}

void ScriptedError::HandOut(IBackgroundCopyError** out) {
  AddReference();
  *out = pointer();
}

Responses<HRESULT>& ScriptedError::ResultOf(std::string_view method) {
  auto found = other_results_.find(method);
  // Only the two names added by the constructor are found; any other name ends the process.
  if (found == other_results_.end()) std::abort();
  return found->second;
}

HRESULT ScriptedError::QueryInterface(REFIID riid, void** ppvObject) {
  return AnswerQueryInterface(riid, ppvObject);
}
ULONG ScriptedError::AddRef() { return CountAddRef(); }
ULONG ScriptedError::Release() { return CountRelease(); }

HRESULT ScriptedError::GetError(BG_ERROR_CONTEXT* pContext, HRESULT* pCode) {
  Record("GetError");
  // Set whatever the scripted result is, so a caller given S_OK reads BG_ERROR_CONTEXT_NONE and
  // code S_OK.
  if (pContext != nullptr) *pContext = BG_ERROR_CONTEXT_NONE;
  if (pCode != nullptr) *pCode = S_OK;
  return ResultOf("GetError").Take();
}

HRESULT ScriptedError::GetFile(IBackgroundCopyFile** pVal) {
  Record("GetFile");
  if (pVal != nullptr) *pVal = nullptr;
  return ResultOf("GetFile").Take();
}

HRESULT ScriptedError::GetErrorDescription(DWORD LanguageId, LPWSTR* pErrorDescription) {
  Record("GetErrorDescription(" + LogHex(LanguageId) + ")");
  return AnswerText(get_error_description.Take(), pErrorDescription);
}

HRESULT ScriptedError::GetErrorContextDescription(DWORD LanguageId, LPWSTR* pContextDescription) {
  Record("GetErrorContextDescription(" + LogHex(LanguageId) + ")");
  return AnswerText(get_error_context_description.Take(), pContextDescription);
}

HRESULT ScriptedError::GetProtocol(LPWSTR* pProtocol) {
  Record("GetProtocol");
  return AnswerText(get_protocol.Take(), pProtocol);
}

}  // namespace fakes
