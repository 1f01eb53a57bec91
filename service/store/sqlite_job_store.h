// The job store on SQLite: one database file, WAL mode, shared by every process of the user.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/store/job_store.h"

// Opens (creating when absent) the store at `path`, a file in a directory the caller has
// checked, bringing an older version's store to the current one in one transaction. A new
// file is created 0600. The process's lock (process_identity.h) is taken in the directory
// when the store first writes a claim of this process. Fails with kStoreCorrupt,
// kStoreMissingTables or kStoreNewerVersion (store_errors.h) and never changes such a file;
// E_ACCESSDENIED when the file belongs to another user. On failure *store is empty.
HRESULT OpenSqliteJobStore(const std::string& path, std::unique_ptr<JobStore>* store);

// Runs `read` on one consistent view of the store at `path` without creating, migrating,
// purging or writing anything: every write through the store it is given fails
// (E_ACCESSDENIED). A change that a killed writer left unfinished is undone first, as any
// writer undoes it, when this process may write the store; kStoreUnfinishedChange when it
// may not. No -wal or -shm file is created where there is none, unless the store is
// written all through the read. S_FALSE, without calling `read`, when there is no store at
// `path` (no file, or one not yet given a schema). Fails as OpenSqliteJobStore does, and with
// E_ACCESSDENIED for a file that is not a regular file of this user; else returns `read`'s
// result. `read` may run again when the store was written under it, so it must start afresh.
HRESULT ReadSqliteJobStore(const std::string& path, const std::function<HRESULT(JobStore*)>& read);

// The schema version this service writes and reads. OpenSqliteJobStore brings a store of
// version 1 to it; ReadSqliteJobStore reads one of version 1 as it is.
inline constexpr int kJobStoreSchemaVersion = 2;
