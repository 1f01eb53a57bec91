// Opening the store's connection, its transactions, and checking and migrating its schema.
#include "service/store/sqlite_store_class.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "service/store/backed_shared_memory.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/sqlite_rows.h"
#include "service/store/sqlite_schema.h"
#include "service/store/sqlite_store_file.h"
#include "service/store/store_errors.h"

HRESULT SqliteJobStore::Connect(const std::string& name, int flags, int* version) {
  ConfigureSqlite();
  int rc =
      sqlite3_open_v2(name.c_str(), &database_, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      BackedSharedMemoryVfs());
  if (rc != SQLITE_OK) return StoreError(rc);
  sqlite3_extended_result_codes(database_, 1);
  sqlite3_busy_timeout(database_, kBusyTimeoutMs);
  rc = sqlite3_create_function_v2(database_, "size_sum", 1,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                  nullptr, SizeSumStep, SizeSumFinal, nullptr);
  if (rc != SQLITE_OK) return StoreError(rc);
  if (HRESULT hr = ReadSchemaVersion(version); FAILED(hr)) return hr;
  return *version > kJobStoreSchemaVersion ? kStoreNewerVersion : S_OK;
}

HRESULT SqliteJobStore::Open(const std::string& path) {
  SetPath(path);
  int version = 0;
  if (HRESULT hr = Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &version);
      FAILED(hr)) {
    return hr;
  }
  if (HRESULT hr = Execute("PRAGMA journal_mode=WAL"); FAILED(hr)) return hr;
  if (HRESULT hr = Execute("PRAGMA synchronous=NORMAL"); FAILED(hr)) return hr;
  // Twice SQLite's default: room for the inner pages of the jobs, their files and the
  // listing's index of a full queue, which a listing steps through once per job, beside the
  // rows it reads. Pages are taken as they are read, so a process that reads little holds
  // little.
  if (HRESULT hr = Execute("PRAGMA cache_size=-4096"); FAILED(hr)) return hr;
  if (version == 0) {
    if (HRESULT hr = CreateSchema(); FAILED(hr)) return hr;
  } else if (HRESULT hr = CheckTables(); FAILED(hr)) {
    return hr;
  } else if (version < kJobStoreSchemaVersion) {
    if (HRESULT migrated = Migrate(); FAILED(migrated)) return migrated;
  }
  // Best effort: a store that cannot be laid out anew now (its disk full, say) is served as
  // it is, only listed more slowly.
  LayOutInAddedOrder();
  if (HRESULT hr = Execute(std::string(kCreateDueCommands).c_str()); FAILED(hr)) return hr;
  if (HRESULT hr = Execute(std::string(kCreateListingIndex).c_str()); FAILED(hr)) return hr;
  schema_version_ = kJobStoreSchemaVersion;
  return PrepareStatements();
}

HRESULT SqliteJobStore::OpenForReading(const std::string& path, bool immutable) {
  SetPath(path);
  read_only_ = true;
  const std::string uri = FileUri(path) + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
  int version = 0;
  if (HRESULT hr = Connect(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &version); FAILED(hr)) {
    return hr;
  }
  if (version == 0) {
    bool empty = false;
    if (HRESULT hr = HasNoTables(&empty); FAILED(hr)) return hr;
    return empty ? S_FALSE : kStoreMissingTables;
  }
  if (HRESULT hr = CheckTables(); FAILED(hr)) return hr;
  // An older store is read as it is: a reader changes nothing.
  schema_version_ = version;
  return PrepareStatements();
}

HRESULT SqliteJobStore::ReadSnapshot(const std::function<HRESULT(JobStore*)>& read) {
  return ReadTogether([&] { return read(this); });
}

HRESULT SqliteJobStore::WriteDurably(const std::function<HRESULT()>& work) {
  return Transact(work, true);
}

HRESULT SqliteJobStore::Checkpoint() {
  const int rc =
      sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return rc == SQLITE_OK ? S_OK : StoreError(rc);
}

HRESULT SqliteJobStore::ReadTogether(const std::function<HRESULT()>& work) {
  if (write_depth_ > 0 || read_together_) return work();
  if (HRESULT hr = Execute("BEGIN"); FAILED(hr)) return hr;
  read_together_ = true;
  HRESULT hr = work();
  read_together_ = false;
  Execute("COMMIT");
  return hr;
}

void SqliteJobStore::SetPath(const std::string& path) {
  path_ = path;
  const std::size_t slash = path.rfind('/');
  directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void SqliteJobStore::PlaceIdentity(ProcessIdentity* identity) const {
  if (!identity->empty()) identity->store_directory = directory_;
}

HRESULT SqliteJobStore::PrepareToWrite(const JobRecord& record) {
  if (read_only_ || schema_version_ != kJobStoreSchemaVersion) return E_ACCESSDENIED;
  if (record.transferrer.empty() || !(record.transferrer == CurrentProcess())) return S_OK;
  return HoldProcessLock(directory_);
}

HRESULT SqliteJobStore::Migrate() {
  return Write([&]() -> HRESULT {
    // Under the write lock: another process may have changed it since we looked.
    int version = 0;
    if (HRESULT hr = ReadSchemaVersion(&version); FAILED(hr)) return hr;
    if (version == kJobStoreSchemaVersion) return S_OK;
    if (version != kVersion1) return kStoreMissingTables;
    if (HRESULT hr = Execute(std::string(kAddColumnsOfVersion2).c_str()); FAILED(hr)) return hr;
    const std::string count_from_now =
        "UPDATE jobs SET no_progress_since_unix_ns = " + std::to_string(WallClockNanoseconds()) +
        " WHERE no_progress_since != 0";
    if (HRESULT hr = Execute(count_from_now.c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kDropColumnsOfVersion1).c_str()); FAILED(hr)) {
      return hr;
    }
    return Execute(("PRAGMA user_version=" + std::to_string(kJobStoreSchemaVersion)).c_str());
  });
}

HRESULT SqliteJobStore::LayOutInAddedOrder() {
  // Looked at first without the write lock, which every open would otherwise wait for.
  std::int64_t by_key = 0;
  if (HRESULT hr = QueryInteger(kLaidOutByKey, &by_key); FAILED(hr) || by_key == 0) return hr;
  return Write([&]() -> HRESULT {
    // Again under the write lock: another process may have done it since.
    if (HRESULT hr = QueryInteger(kLaidOutByKey, &by_key); FAILED(hr) || by_key == 0) return hr;
    if (HRESULT hr = Execute(std::string(kSetAsideLaidOutByKey).c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kCreateTables).c_str()); FAILED(hr)) return hr;
    // The columns the old tables have, which a store of this version has all of.
    std::string job_columns;
    std::string file_columns;
    if (HRESULT hr = ReadColumnNames("jobs_by_key", &job_columns); FAILED(hr)) return hr;
    if (HRESULT hr = ReadColumnNames("files_by_key", &file_columns); FAILED(hr)) return hr;
    const std::string copy =
        "INSERT INTO jobs (" + job_columns + ") SELECT " + job_columns +
        " FROM jobs_by_key ORDER BY creation_time, id; INSERT INTO files (" + file_columns +
        ") SELECT " + file_columns +
        " FROM files_by_key LEFT JOIN (SELECT id, creation_time FROM jobs_by_key) ON id = job_id "
        "ORDER BY creation_time, job_id, position;";
    if (HRESULT hr = Execute(copy.c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kDropLaidOutByKey).c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kCreateIndexesAndTriggers).c_str()); FAILED(hr)) {
      return hr;
    }
    return Execute(std::string(kCreateListingIndex).c_str());
  });
}

HRESULT SqliteJobStore::ReadColumnNames(std::string_view table, std::string* names) {
  names->clear();
  Statement statement;
  int rc = statement.Prepare(database_, "SELECT name FROM pragma_table_info(?)");
  if (rc != SQLITE_OK) return StoreError(rc);
  statement.BindUtf8(table);
  while ((rc = statement.Step()) == SQLITE_ROW) {
    if (!names->empty()) names->append(", ");
    names->push_back('"');
    names->append(statement.ReadUtf8());
    names->push_back('"');
  }
  return rc == SQLITE_DONE ? S_OK : StoreError(rc);
}

HRESULT SqliteJobStore::Transact(const std::function<HRESULT()>& work, bool durable) {
  if (write_depth_ > 0) {
    ++write_depth_;
    if (durable) durable_wanted_ = true;
    HRESULT hr = work();
    --write_depth_;
    if (FAILED(hr)) write_failed_ = true;
    return hr;
  }
  if (durable) {
    if (HRESULT hr = Execute("PRAGMA synchronous=FULL"); FAILED(hr)) return hr;
  }
  HRESULT hr = Commit(work, durable);
  if (durable) Execute("PRAGMA synchronous=NORMAL");
  // The moves that add rows are the durable ones: copied into the store's file now, so that
  // the log holds changes to pages that file has. Should its file system fill up, a
  // checkpoint then needs no new block, and frees the log's room for the write that records
  // why the work stopped (Checkpoint). Best effort: readers may hold it back.
  if (SUCCEEDED(hr) && (durable || durable_wanted_)) Checkpoint();
  return hr;
}

HRESULT SqliteJobStore::Commit(const std::function<HRESULT()>& work, bool durable) {
  if (HRESULT hr = Execute("BEGIN IMMEDIATE"); FAILED(hr)) return hr;
  write_depth_ = 1;
  write_failed_ = false;
  durable_wanted_ = false;
  HRESULT hr = work();
  write_depth_ = 0;
  if (FAILED(hr) || write_failed_) {
    Execute("ROLLBACK");
    return FAILED(hr) ? hr : E_FAIL;
  }
  if (HRESULT commit = Execute("COMMIT"); FAILED(commit)) {
    Execute("ROLLBACK");
    return commit;
  }
  if (durable_wanted_ && !durable) {
    // A durable write joined this one after its level was set: the log goes to disk now.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(database_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
      return E_FAIL;
    }
    if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL); rc != SQLITE_OK) {
      return StoreError(rc);
    }
  }
  return hr;
}

HRESULT SqliteJobStore::Execute(const char* sql) {
  int rc = sqlite3_exec(database_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? S_OK : StoreError(rc);
}

HRESULT SqliteJobStore::QueryInteger(std::string_view sql, std::int64_t* value) {
  Statement statement;
  int rc = statement.Prepare(database_, sql);
  if (rc != SQLITE_OK) return StoreError(rc);
  rc = statement.Step();
  if (rc != SQLITE_ROW) return StoreError(rc);
  *value = statement.ReadInt();
  return S_OK;
}

HRESULT SqliteJobStore::ReadSchemaVersion(int* version) {
  std::int64_t value = 0;
  if (HRESULT hr = QueryInteger("PRAGMA user_version", &value); FAILED(hr)) return hr;
  *version = static_cast<int>(value);
  return S_OK;
}

HRESULT SqliteJobStore::CreateSchema() {
  return Write([&]() -> HRESULT {
    // Under the write lock: another process may have created it since we looked.
    int version = 0;
    if (HRESULT hr = ReadSchemaVersion(&version); FAILED(hr)) return hr;
    if (version > kJobStoreSchemaVersion) return kStoreNewerVersion;
    if (version != 0) return version < kJobStoreSchemaVersion ? Migrate() : S_OK;
    bool empty = false;
    if (HRESULT hr = HasNoTables(&empty); FAILED(hr)) return hr;
    // A database of someone else's, at our name: not ours to change.
    if (!empty) return kStoreMissingTables;
    for (const std::string_view part :
         {kCreateTables, kCreateListedJobs, kCreateIndexesAndTriggers}) {
      if (HRESULT hr = Execute(std::string(part).c_str()); FAILED(hr)) return hr;
    }
    return Execute(("PRAGMA user_version=" + std::to_string(kJobStoreSchemaVersion)).c_str());
  });
}

HRESULT SqliteJobStore::HasNoTables(bool* empty) {
  std::int64_t count = 0;
  if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema", &count); FAILED(hr)) {
    return hr;
  }
  *empty = count == 0;
  return S_OK;
}

HRESULT SqliteJobStore::CheckTables() {
  std::int64_t count = 0;
  if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                "name IN ('jobs', 'files', 'listed_jobs')",
                                &count);
      FAILED(hr)) {
    return hr;
  }
  return count == 3 ? S_OK : kStoreMissingTables;
}
