// The error objects (IBackgroundCopyError): a snapshot of the failure that put a job into
// ERROR or TRANSIENT_ERROR, valid for as long as its holder keeps it.
#pragma once

#include <memory>
#include <string>

#include "platform/bits.h"
#include "service/store/job_record.h"

class TransferService;

// A new error object (one reference) describing `failure` of job `id`. Its
// GetErrorDescription is FailureDescription(failure).
HRESULT MakeCopyError(const std::shared_ptr<TransferService>& service, const GUID& id,
                      const JobFailure& failure, IBackgroundCopyError** error);

// The code's text (result_texts.h), then a blank and the failure's detail when it has one.
std::u16string FailureDescription(const JobFailure& failure);

// S_OK for the languages our texts are in (neutral and English, any sub-language);
// E_INVALIDARG for 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_LANG_NOT_FOUND) for others.
HRESULT CheckDescriptionLanguage(DWORD language);
