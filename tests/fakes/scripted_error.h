// ScriptedError: a job's error object, IBackgroundCopyError.
//
// GetErrorDescription, GetErrorContextDescription and GetProtocol answer from the Responses
// named after them (E_NOTIMPL until scripted); entries carry the language,
// "error.GetErrorDescription(0x400)". GetError and GetFile answer ResultOf("<Method>"),
// E_NOTIMPL by default, their out-values cleared.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bits.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {

class ScriptedError final : public ScriptedObject, public IBackgroundCopyError {
 public:
  ScriptedError(CallLog& log, std::string name);

  IBackgroundCopyError* pointer() { return this; }
  void HandOut(IBackgroundCopyError** out);

  Responses<TextReply> get_error_description{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_error_context_description{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_protocol{TextReply{E_NOTIMPL}};

  // REQUIRES: `method` is "GetError" or "GetFile".
  Responses<HRESULT>& ResultOf(std::string_view method);

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetError(BG_ERROR_CONTEXT* pContext, HRESULT* pCode) override;
  HRESULT GetFile(IBackgroundCopyFile** pVal) override;
  HRESULT GetErrorDescription(DWORD LanguageId, LPWSTR* pErrorDescription) override;
  HRESULT GetErrorContextDescription(DWORD LanguageId, LPWSTR* pContextDescription) override;
  HRESULT GetProtocol(LPWSTR* pProtocol) override;

 private:
  std::map<std::string, Responses<HRESULT>, std::less<>> other_results_;
};

}  // namespace fakes
