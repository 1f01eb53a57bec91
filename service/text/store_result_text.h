// The texts of results for a caller that knows its store.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// The text of `code` (result_texts.h) for a caller that knows its store: for the failures
// that only the store gives (corrupt, missing tables, newer version, unfinished change,
// store/store_errors.h) it names the store file too, so that a user can find it, and so it
// does for a full disk and an input/output error, which the manager's calls get from the
// store only (a failed Complete has words of its own, refusal_note.h). kStoreBusy is shared
// with failures of other files and keeps its plain text. `store_path` is UTF-8; empty gives
// the plain text.
std::u16string StoreResultText(HRESULT code, const std::string& store_path);
