// The results with which the job store refuses to open or to go on; their texts are in
// text/result_texts.h and text/store_result_text.h.
#pragma once

#include "platform/com/hresult.h"

// The store file is not a database, or the database is damaged. It is left as it is.
inline constexpr HRESULT kStoreCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
// The store is a database, but not a job store: its tables are missing.
inline constexpr HRESULT kStoreMissingTables = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
// The store was written by a newer version of the service, which this one cannot read.
inline constexpr HRESULT kStoreNewerVersion = HRESULT_FROM_WIN32(ERROR_REVISION_MISMATCH);
// A process stopped in the middle of a change to the store and left its journal, which only
// a process that may write the store can undo; one that may not cannot read it until then.
inline constexpr HRESULT kStoreUnfinishedChange = HRESULT_FROM_WIN32(ERROR_NOT_READY);
// Another process holds the store for longer than the busy timeout.
inline constexpr HRESULT kStoreBusy = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
// The store's file system is full: nothing can be written to the store until space is freed.
inline constexpr HRESULT kStoreFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
