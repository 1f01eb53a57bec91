// The results with which the job store refuses to open or to go on, and their texts.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// The store file is not a database, or the database is damaged. It is left as it is.
inline constexpr HRESULT kStoreCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
// The store is a database, but not a job store: its tables are missing.
inline constexpr HRESULT kStoreMissingTables = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
// The store was written by a newer version of the service, which this one cannot read.
inline constexpr HRESULT kStoreNewerVersion = HRESULT_FROM_WIN32(ERROR_REVISION_MISMATCH);
// Another process holds the store for longer than the busy timeout.
inline constexpr HRESULT kStoreBusy = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);

// The text of `code` (result_texts.h) for a caller that knows its store: for the three
// failures that only the store gives (corrupt, missing tables, newer version) it names the
// store file too, so that a user can find it. kStoreBusy is shared with failures of other
// files and keeps its plain text. `store_path` is UTF-8; empty gives the plain text.
std::u16string StoreResultText(HRESULT code, const std::string& store_path);
