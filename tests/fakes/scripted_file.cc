/*
 * Stands in for one file of a job, answering every call from replies a test sets beforehand. The
 * name and range getters have their own Responses; the rest go through AnswerOther, which logs the
 * method's name and takes a result from a map keyed by that name. The constructor fills the map,
 * so it must run through the full list before a call arrives. Nothing passed to a setter is kept,
 * so no setter changes what a getter answers.
 */
#include "tests/fakes/scripted_file.h"

#include <cstdlib>
#include <utility>

namespace fakes {

ScriptedFile::ScriptedFile(CallLog& log, std::string name) : ScriptedObject(log, std::move(name)) {
  Implement(IID_IUnknown, static_cast<IUnknown*>(pointer()));
  Implement(IID_IBackgroundCopyFile, static_cast<IBackgroundCopyFile*>(this));
  Implement(IID_IBackgroundCopyFile2, static_cast<IBackgroundCopyFile2*>(this));
  Implement(IID_IBackgroundCopyFile3, static_cast<IBackgroundCopyFile3*>(this));
  Implement(IID_IBackgroundCopyFile4, static_cast<IBackgroundCopyFile4*>(this));
  Implement(IID_IBackgroundCopyFile5, static_cast<IBackgroundCopyFile5*>(this));
  Implement(IID_IBackgroundCopyFile6, static_cast<IBackgroundCopyFile6*>(this));
  // Every name passed to AnswerOther must be in this list, spelled the same; a method left out
  // would abort on its first call.
  for (const char* method :
       {"GetProgress", "SetRemoteName", "GetTemporaryName", "SetValidationState",
        "GetValidationState", "IsDownloadedFromPeer", "GetPeerDownloadStats", "SetProperty",
        "GetProperty", "UpdateDownloadPosition", "RequestFileRanges"}) {
    other_results_.emplace(method, Responses<HRESULT>(E_NOTIMPL));
  }
}

void ScriptedFile::HandOut(IBackgroundCopyFile** out) {
  AddReference();
  *out = pointer();
}

Responses<HRESULT>& ScriptedFile::ResultOf(std::string_view method) {
  auto found = other_results_.find(method);
  // Also reached for methods with their own Responses: ResultOf("GetRemoteName") ends the process.
  if (found == other_results_.end()) std::abort();
  return found->second;
}

HRESULT ScriptedFile::AnswerOther(const char* method) {
  // Logged before the lookup, by name alone, without the arguments.
  Record(method);
  return ResultOf(method).Take();
}

HRESULT ScriptedFile::QueryInterface(REFIID riid, void** ppvObject) {
  return AnswerQueryInterface(riid, ppvObject);
}
ULONG ScriptedFile::AddRef() { return CountAddRef(); }
ULONG ScriptedFile::Release() { return CountRelease(); }

HRESULT ScriptedFile::GetRemoteName(LPWSTR* pVal) {
  Record("GetRemoteName");
  return AnswerText(get_remote_name.Take(), pVal);
}

HRESULT ScriptedFile::GetLocalName(LPWSTR* pVal) {
  Record("GetLocalName");
  return AnswerText(get_local_name.Take(), pVal);
}

HRESULT ScriptedFile::GetProgress(BG_FILE_PROGRESS* pVal) {
  // Cleared before the result is known, so a test that scripts S_OK gives the caller an all-zero
  // progress.
  if (pVal != nullptr) *pVal = {};
  return AnswerOther("GetProgress");
}

HRESULT ScriptedFile::GetFileRanges(DWORD* RangeCount, BG_FILE_RANGE** Ranges) {
  Record("GetFileRanges");
  return AnswerRanges(get_file_ranges, RangeCount, Ranges);
}

HRESULT ScriptedFile::SetRemoteName(LPCWSTR) { return AnswerOther("SetRemoteName"); }

HRESULT ScriptedFile::GetTemporaryName(LPWSTR* pFilename) {
  if (pFilename != nullptr) *pFilename = nullptr;
  return AnswerOther("GetTemporaryName");
}

HRESULT ScriptedFile::SetValidationState(BOOL) { return AnswerOther("SetValidationState"); }

HRESULT ScriptedFile::GetValidationState(BOOL* pState) {
  if (pState != nullptr) *pState = FALSE;
  return AnswerOther("GetValidationState");
}

HRESULT ScriptedFile::IsDownloadedFromPeer(BOOL* pVal) {
  if (pVal != nullptr) *pVal = FALSE;
  return AnswerOther("IsDownloadedFromPeer");
}

HRESULT ScriptedFile::GetPeerDownloadStats(PUINT64 pFromOrigin, PUINT64 pFromPeers) {
  if (pFromOrigin != nullptr) *pFromOrigin = 0;
  if (pFromPeers != nullptr) *pFromPeers = 0;
  return AnswerOther("GetPeerDownloadStats");
}

// Both arguments are ignored; GetProperty will not return the value.
HRESULT ScriptedFile::SetProperty(BITS_FILE_PROPERTY_ID, BITS_FILE_PROPERTY_VALUE) {
  return AnswerOther("SetProperty");
}

HRESULT ScriptedFile::GetProperty(BITS_FILE_PROPERTY_ID, BITS_FILE_PROPERTY_VALUE* PropertyValue) {
  // Clears just the string member of the union, whichever property was asked for.
  if (PropertyValue != nullptr) PropertyValue->String = nullptr;
  return AnswerOther("GetProperty");
}

HRESULT ScriptedFile::UpdateDownloadPosition(UINT64) {
  return AnswerOther("UpdateDownloadPosition");
}

HRESULT ScriptedFile::RequestFileRanges(DWORD, const BG_FILE_RANGE*) {
  return AnswerOther("RequestFileRanges");
}

HRESULT ScriptedFile::GetFilledFileRanges(DWORD* rangeCount, BG_FILE_RANGE** ranges) {
  Record("GetFilledFileRanges");
  return AnswerRanges(get_filled_file_ranges, rangeCount, ranges);
}

HRESULT ScriptedFile::AnswerRanges(Responses<RangesReply>& responses, DWORD* count,
                                   BG_FILE_RANGE** ranges) {
  // Checked before Take, so a call with a null pointer uses up no scripted reply.
  if (count == nullptr || ranges == nullptr) return E_POINTER;
  RangesReply reply = responses.Take();
  *count = reply.count;
  // The caller gets its own array rather than the reply's. If the copy fails, that failure is
  // returned in place of the scripted result, even if the script said S_OK.
  HRESULT copied = HandOutArray(reply.ranges, ranges);
  return FAILED(copied) ? copied : reply.result;
}

}  // namespace fakes
