/*
 * Turns a job's recorded failure into a COM error object that answers from its own copy of that
 * failure. The code, context, protocol and texts come from the copy alone; GetFile is the one
 * method that goes through the service, with the job id and the file index kept in the copy. Both
 * description methods have CheckDescriptionLanguage accept the language before they build a text.
 */
#include "service/objects/copy_error.h"

#include <string>
#include <utility>

#include "service/objects/job_file.h"
#include "service/objects/ref_count.h"
#include "service/text/result_texts.h"
#include "service/text/wide_text.h"

namespace {

constexpr DWORD kPrimaryLanguageMask = 0x3FF;
constexpr DWORD kLanguageNeutral = 0x00;
constexpr DWORD kLanguageEnglish = 0x09;

class CopyError final : public RefCountedObject<IBackgroundCopyError, IID_IBackgroundCopyError> {
 public:
  CopyError(std::shared_ptr<TransferService> service, const GUID& id, JobFailure failure)
      : service_(std::move(service)), id_(id), failure_(std::move(failure)) {}

  HRESULT GetError(BG_ERROR_CONTEXT* context, HRESULT* code) override {
    if (context == nullptr || code == nullptr) return E_INVALIDARG;
    *context = failure_.context;
    *code = failure_.code;
    return S_OK;
  }

  HRESULT GetFile(IBackgroundCopyFile** file) override {
    if (file == nullptr) return E_INVALIDARG;
    *file = nullptr;
    // A negative index marks a failure that concerns no file, so the service is not asked.
    if (failure_.file_index < 0) return BG_E_FILE_NOT_AVAILABLE;
    HRESULT hr = MakeJobFile(service_, id_, failure_.file_index, file);
    // A job or file that is gone by now reads as "no file" too; other failures pass through
    // unchanged.
    return hr == BG_E_NOT_FOUND ? BG_E_FILE_NOT_AVAILABLE : hr;
  }

  HRESULT GetErrorDescription(DWORD language, LPWSTR* description) override {
    if (description == nullptr) return E_INVALIDARG;
    *description = nullptr;
    // The output is already null here, so a refused language leaves no stale pointer behind.
    if (HRESULT hr = CheckDescriptionLanguage(language); FAILED(hr)) return hr;
    return CopyToTaskMemory(FailureDescription(failure_), description);
  }

  HRESULT GetErrorContextDescription(DWORD language, LPWSTR* description) override {
    if (description == nullptr) return E_INVALIDARG;
    *description = nullptr;
    if (HRESULT hr = CheckDescriptionLanguage(language); FAILED(hr)) return hr;
    return CopyToTaskMemory(ErrorContextText(failure_.context), description);
  }

  HRESULT GetProtocol(LPWSTR* protocol) override {
    if (protocol == nullptr) return E_INVALIDARG;
    *protocol = nullptr;
    if (failure_.protocol.empty()) return BG_E_PROTOCOL_NOT_AVAILABLE;
    return CopyToTaskMemory(Utf8ToUtf16(failure_.protocol), protocol);
  }

 private:
  ~CopyError() override = default;

  // Shared ownership: the service lives at least as long as this object. All three fields are
  // const, so the methods read them without a lock.
  const std::shared_ptr<TransferService> service_;
  const GUID id_;
  const JobFailure failure_;
};

}  // namespace

HRESULT MakeCopyError(const std::shared_ptr<TransferService>& service, const GUID& id,
                      const JobFailure& failure, IBackgroundCopyError** error) {
  *error = new CopyError(service, id, failure);
  return S_OK;
}

std::u16string FailureDescription(const JobFailure& failure) {
  std::u16string text = ResultText(failure.code);
  // The code's text says what kind of failure it was; the engine's detail says which server,
  // status or file it concerned.
  if (!failure.detail.empty()) {
    text += u' ';
    text += Utf8ToUtf16(failure.detail);
  }
  return text;
}

HRESULT CheckDescriptionLanguage(DWORD language) {
  // Must come before the masking: 0 would otherwise pass as neutral, as 0x0400 does. The mask
  // drops the sub-language: 0x0809 gives 0x09 and is accepted, 0x0407 gives 0x07 and is not.
  if (language == 0) return E_INVALIDARG;
  DWORD primary = language & kPrimaryLanguageMask;
  if (primary != kLanguageNeutral && primary != kLanguageEnglish) {
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_LANG_NOT_FOUND);
  }
  return S_OK;
}
