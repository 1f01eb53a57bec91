// The job store on SQLite: one database file, WAL mode, shared by every process of the user.
#pragma once

#include <memory>
#include <string>

#include "service/store/job_store.h"

// Opens (creating when absent) the store at `path`, a file in a directory the caller has
// checked. A new file is created 0600. Fails with kStoreCorrupt, kStoreMissingTables or
// kStoreNewerVersion (store_errors.h) and never changes such a file; E_ACCESSDENIED when the
// file belongs to another user. On failure *store is empty.
HRESULT OpenSqliteJobStore(const std::string& path, std::unique_ptr<JobStore>* store);

// The schema version this service writes and reads.
inline constexpr int kJobStoreSchemaVersion = 1;
