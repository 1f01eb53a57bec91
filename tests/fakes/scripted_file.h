// ScriptedFile: a file of a job, as IBackgroundCopyFile to IBackgroundCopyFile6.
//
// Methods the program calls answer from the public Responses named after them (E_NOTIMPL
// until scripted). Every other method records its call and answers ResultOf("<Method>"),
// E_NOTIMPL by default, with its out-values cleared. QueryInterface answers IUnknown and
// IBackgroundCopyFile to IBackgroundCopyFile6 (see ScriptedObject).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/bits.h"
#include "tests/fakes/replies.h"
#include "tests/fakes/responses.h"
#include "tests/fakes/scripted_object.h"

namespace fakes {

class ScriptedFile final : public ScriptedObject, public IBackgroundCopyFile6 {
 public:
  ScriptedFile(CallLog& log, std::string name);

  IBackgroundCopyFile* pointer() { return this; }
  void HandOut(IBackgroundCopyFile** out);

  Responses<TextReply> get_remote_name{TextReply{E_NOTIMPL}};
  Responses<TextReply> get_local_name{TextReply{E_NOTIMPL}};
  Responses<RangesReply> get_file_ranges{RangesReply{E_NOTIMPL}};
  Responses<RangesReply> get_filled_file_ranges{RangesReply{E_NOTIMPL}};

  // REQUIRES: `method` names one of the methods not listed above.
  Responses<HRESULT>& ResultOf(std::string_view method);

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetRemoteName(LPWSTR* pVal) override;
  HRESULT GetLocalName(LPWSTR* pVal) override;
  HRESULT GetProgress(BG_FILE_PROGRESS* pVal) override;
  HRESULT GetFileRanges(DWORD* RangeCount, BG_FILE_RANGE** Ranges) override;
  HRESULT SetRemoteName(LPCWSTR Val) override;
  HRESULT GetTemporaryName(LPWSTR* pFilename) override;
  HRESULT SetValidationState(BOOL state) override;
  HRESULT GetValidationState(BOOL* pState) override;
  HRESULT IsDownloadedFromPeer(BOOL* pVal) override;
  HRESULT GetPeerDownloadStats(PUINT64 pFromOrigin, PUINT64 pFromPeers) override;
  HRESULT SetProperty(BITS_FILE_PROPERTY_ID PropertyId,
                      BITS_FILE_PROPERTY_VALUE PropertyValue) override;
  HRESULT GetProperty(BITS_FILE_PROPERTY_ID PropertyId,
                      BITS_FILE_PROPERTY_VALUE* PropertyValue) override;
  HRESULT UpdateDownloadPosition(UINT64 offset) override;
  HRESULT RequestFileRanges(DWORD rangeCount, const BG_FILE_RANGE* ranges) override;
  HRESULT GetFilledFileRanges(DWORD* rangeCount, BG_FILE_RANGE** ranges) override;

 private:
  HRESULT AnswerOther(const char* method);
  HRESULT AnswerRanges(Responses<RangesReply>& responses, DWORD* count, BG_FILE_RANGE** ranges);

  std::map<std::string, Responses<HRESULT>, std::less<>> other_results_;
};

}  // namespace fakes
