// The service's words for a result, for the one line that reports a failure.
#pragma once

#include <string>

#include "bits/handles.h"
#include "platform/com/hresult.h"

// The manager's GetErrorDescription of `code`, on one line; the code in hex ("0x80200001")
// when the service gives no text. Asked on the calling thread right after the failed call,
// it says why a name was refused.
std::string ServiceText(const BITS::CManager& manager, HRESULT code);

// "quillory-jobs: " + `message` + a line break, on standard error.
void ReportError(const std::string& message);
