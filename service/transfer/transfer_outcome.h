// How a transfer ended, as every engine and the scheduler report it: the one way to build one,
// so that what a failure carries (code, context, whether a retry may help, protocol, our own
// words) is said the same way by every transport.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/bits.h"

struct TransferOutcome {
  HRESULT code = S_OK;  // S_OK: the whole file is on disk
  BG_ERROR_CONTEXT context = BG_ERROR_CONTEXT_NONE;
  bool transient = false;  // a retry may succeed without anyone fixing anything
  std::string protocol;    // "http" for http and https, "file" for file://, empty for none
  std::string detail;      // our own words on what happened; never carries credentials
};

// The whole file is on disk, brought by `protocol`.
inline TransferOutcome TransferSucceeded(std::string_view protocol) {
  TransferOutcome outcome;
  outcome.protocol = protocol;
  return outcome;
}

// The transfer failed with `code`, met in `context`. `protocol` is the one it failed in, empty
// when it failed outside any; `detail` names hosts and paths, never a URL's credentials.
inline TransferOutcome TransferFailed(HRESULT code, BG_ERROR_CONTEXT context, bool transient,
                                      std::string_view protocol, std::string detail) {
  TransferOutcome outcome;
  outcome.code = code;
  outcome.context = context;
  outcome.transient = transient;
  outcome.protocol = protocol;
  outcome.detail = std::move(detail);
  return outcome;
}

// The destination's folder or the temporary file failed, whatever the transport: local-file
// context, no protocol, and fatal, since only someone fixing the folder or the disk helps.
inline TransferOutcome LocalFileFailure(HRESULT code, std::string detail) {
  return TransferFailed(code, BG_ERROR_CONTEXT_LOCAL_FILE, false, {}, std::move(detail));
}
