#include "service/store/sqlite_job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service/store/backed_shared_memory.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_rows.h"
#include "service/store/sqlite_schema.h"
#include "service/store/sqlite_store_file.h"
#include "service/store/store_errors.h"

namespace {

// The states of a resumed job: QUEUED, CONNECTING, TRANSFERRING, TRANSIENT_ERROR.
const std::string kResumedStates =
    std::to_string(BG_JOB_STATE_QUEUED) + ", " + std::to_string(BG_JOB_STATE_CONNECTING) + ", " +
    std::to_string(BG_JOB_STATE_TRANSFERRING) + ", " + std::to_string(BG_JOB_STATE_TRANSIENT_ERROR);

// The ids one query of LoadJobs asks for.
constexpr std::size_t kIdsPerLoad = 64;

class SqliteJobStore final : public JobStore {
 public:
  // close_v2 leaves the connection to close itself once the statements (members, destroyed
  // after this body) are finalized.
  ~SqliteJobStore() override { sqlite3_close_v2(database_); }

  const std::string& path() const override { return path_; }

  // Opens the connection (`name` a path or, with SQLITE_OPEN_URI, a URI) and reads the
  // schema's version first: a file that is not a database fails here, before anything could
  // be written to it, and a newer store is refused untouched.
  HRESULT Connect(const std::string& name, int flags, int* version) {
    ConfigureSqlite();
    int rc = sqlite3_open_v2(name.c_str(), &database_,
                             flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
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

  HRESULT Open(const std::string& path) {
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
    if (HRESULT hr = Execute(std::string(kCreateDueCommands).c_str()); FAILED(hr)) return hr;
    if (HRESULT hr = Execute(std::string(kCreateListingIndex).c_str()); FAILED(hr)) return hr;
    schema_version_ = kJobStoreSchemaVersion;
    return PrepareStatements();
  }

  // For ReadSqliteJobStore: never writes, creates no side file when `immutable` (SQLite
  // then neither locks nor looks for a write-ahead log). S_FALSE for a database that no
  // process has given a schema yet.
  HRESULT OpenForReading(const std::string& path, bool immutable) {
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

  // Runs `read` in one read transaction, so that all it reads is of one moment.
  HRESULT ReadSnapshot(const std::function<HRESULT(JobStore*)>& read) {
    return ReadTogether([&] { return read(this); });
  }

  HRESULT Write(const std::function<HRESULT()>& work) override { return Transact(work, false); }

  HRESULT WriteDurably(const std::function<HRESULT()>& work) override {
    return Transact(work, true);
  }

  HRESULT Checkpoint() override {
    const int rc =
        sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : StoreError(rc);
  }

  HRESULT ReadTogether(const std::function<HRESULT()>& work) override {
    if (write_depth_ > 0 || read_together_) return work();
    if (HRESULT hr = Execute("BEGIN"); FAILED(hr)) return hr;
    read_together_ = true;
    HRESULT hr = work();
    read_together_ = false;
    Execute("COMMIT");
    return hr;
  }

  HRESULT InsertJob(const JobRecord& record) override {
    if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
    StatementUse use(insert_job_);
    BindJob(use.operator->(), record);
    return Done(use->Step());
  }

  HRESULT UpdateJob(const JobRecord& record) override {
    if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
    StatementUse use(update_job_);
    BindJob(use.operator->(), record);
    use->Bind(record.id);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT LoadJob(const GUID& id, JobRecord* record) override {
    *record = JobRecord();
    StatementUse use(load_job_);
    use->Bind(id);
    HRESULT hr = ReadOneRow(use.operator->(), ReadJob, record);
    PlaceIdentity(record);
    return hr;
  }

  HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) override {
    records->clear();
    for (std::size_t first = 0; first < ids.size(); first += kIdsPerLoad) {
      std::span<const GUID> part = ids.subspan(first, std::min(kIdsPerLoad, ids.size() - first));
      StatementUse use(load_jobs_);
      // Every placeholder is bound: the last id again fills those a short part leaves over,
      // and IN gives its row once.
      for (std::size_t i = 0; i < kIdsPerLoad; ++i) use->Bind(part[std::min(i, part.size() - 1)]);
      int rc;
      while ((rc = use->Step()) == SQLITE_ROW) {
        records->push_back(ReadJob(use.operator->()));
        PlaceIdentity(&records->back());
      }
      if (rc != SQLITE_DONE) {
        records->clear();
        return StoreError(rc);
      }
    }
    return S_OK;
  }

  HRESULT LoadListedJobIds(std::int64_t limit, std::vector<GUID>* ids) override {
    StatementUse use(load_listed_job_ids_);
    use->Bind(limit);
    return ReadAllRows(use.operator->(), ReadJobId, ids);
  }

  HRESULT LoadNewestListedKey(ListingKey* key, bool* found) override {
    *key = ListingKey();
    *found = false;
    StatementUse use(load_newest_listed_key_);
    int rc = use->Step();
    if (rc == SQLITE_DONE) return S_OK;
    if (rc != SQLITE_ROW) return StoreError(rc);
    key->creation_time = static_cast<std::uint64_t>(use->ReadInt());
    key->id = use->ReadGuid();
    *found = true;
    return S_OK;
  }

  HRESULT LoadListingPage(const ListingKey* after, const ListingKey& last,
                          std::uint64_t ended_since, std::int64_t limit, std::int64_t most_files,
                          std::vector<JobRecord>* records,
                          std::vector<std::optional<std::vector<FileRecord>>>* files) override {
    records->clear();
    files->clear();
    // A row per file read, one for a job without: `limit` jobs and the first row past them.
    // Bounded, so that a store without the listing's index sorts no more than a page.
    const std::int64_t rows_wanted = limit * std::max<std::int64_t>(most_files, 1) + 1;
    StatementUse use(load_listing_page_);
    use->Bind(most_files);
    // Before every job: no creation time is negative.
    if (after == nullptr) {
      use->Bind(std::int64_t{-1}).Bind(GUID_NULL);
    } else {
      use->Bind(static_cast<std::int64_t>(after->creation_time)).Bind(after->id);
    }
    use->Bind(static_cast<std::int64_t>(last.creation_time))
        .Bind(last.id)
        .Bind(static_cast<std::int64_t>(ended_since))
        .Bind(rows_wanted);
    // Each job's rows come together, its file's columns first; the page ends at the first row
    // of the job past it.
    std::int64_t rows = 0;
    bool past_page = false;
    int rc;
    while ((rc = use->Step()) == SQLITE_ROW) {
      ++rows;
      const bool has_file = use->ReadInt() != 0;
      const GUID job = use->ReadGuid();
      FileRecord file = ReadFile(use.operator->());
      if (!has_file || records->empty() || records->back().id != job) {
        if (static_cast<std::int64_t>(records->size()) == limit) {
          past_page = true;
          break;
        }
        records->push_back(ReadJob(use.operator->()));
        PlaceIdentity(&records->back());
        files->emplace_back(std::in_place);
      }
      if (has_file) (*files->back()).push_back(std::move(file));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      records->clear();
      files->clear();
      return StoreError(rc);
    }
    // Cut short by the bound: the last job may have more files than it got.
    if (!past_page && rows == rows_wanted) files->back().reset();
    for (std::size_t i = 0; i < records->size(); ++i) {
      std::optional<std::vector<FileRecord>>& job_files = (*files)[i];
      if ((*records)[i].file_count > most_files) job_files.reset();
      // The files' key gives them in index order already; that is not the query's to promise.
      if (job_files) {
        std::stable_sort(
            job_files->begin(), job_files->end(),
            [](const FileRecord& a, const FileRecord& b) { return a.index < b.index; });
      }
    }
    return S_OK;
  }

  HRESULT LoadJobsClaimedBy(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override {
    StatementUse use(load_claimed_jobs_);
    if (schema_version_ == kVersion1) {
      use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
    } else {
      use->BindBytes(TokenBytes(transferrer));
    }
    HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
    for (JobRecord& record : *records) PlaceIdentity(&record);
    return hr;
  }

  HRESULT LoadResumedTransferrers(std::vector<ProcessIdentity>* transferrers) override {
    StatementUse use(load_resumed_transferrers_);
    HRESULT hr = ReadAllRows(use.operator->(), ReadTransferrer, transferrers);
    for (ProcessIdentity& transferrer : *transferrers) PlaceIdentity(&transferrer);
    return hr;
  }

  HRESULT LoadResumedJobsOf(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override {
    const bool nobody = transferrer.empty();
    StatementUse use(nobody ? load_resumed_jobs_of_nobody_ : load_resumed_jobs_of_);
    if (schema_version_ == kVersion1) {
      use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
    } else if (!nobody) {
      use->BindBytes(TokenBytes(transferrer));
    }
    HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
    for (JobRecord& record : *records) PlaceIdentity(&record);
    return hr;
  }

  HRESULT CountListedJobs(std::int64_t* count) override {
    *count = 0;
    StatementUse use(count_listed_jobs_);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kStoreMissingTables : StoreError(rc);
    *count = use->ReadInt();
    return S_OK;
  }

  HRESULT PurgeFinalJobs(std::uint64_t modified_before) override {
    return Write([&] {
      {
        StatementUse use(purge_files_);
        use->Bind(static_cast<std::int64_t>(modified_before));
        if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
      }
      StatementUse use(purge_jobs_);
      use->Bind(static_cast<std::int64_t>(modified_before));
      return Done(use->Step());
    });
  }

  HRESULT InsertFile(const GUID& job, const FileRecord& file) override {
    StatementUse use(insert_file_);
    use->Bind(job);
    BindFile(use.operator->(), file);
    return Done(use->Step());
  }

  HRESULT UpdateFile(const GUID& job, const FileRecord& file) override {
    StatementUse use(update_file_);
    BindFile(use.operator->(), file);
    use->Bind(job).Bind(file.index);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT UpdateFileTransfer(const GUID& job, const FileRecord& file) override {
    StatementUse use(update_file_transfer_);
    use->BindUtf8(file.temporary_name)
        .Bind(static_cast<std::int64_t>(file.bytes_total))
        .Bind(static_cast<std::int64_t>(file.filled))
        .BindUtf8(file.validator)
        .Bind(file.transferred)
        .Bind(job)
        .Bind(file.index);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
  }

  HRESULT LoadFiles(const GUID& job, std::vector<FileRecord>* files) override {
    StatementUse use(load_files_);
    use->Bind(job);
    return ReadAllRows(use.operator->(), ReadFile, files);
  }

  HRESULT LoadFile(const GUID& job, std::int64_t index, FileRecord* file) override {
    *file = FileRecord();
    StatementUse use(load_file_);
    use->Bind(job).Bind(index);
    return ReadOneRow(use.operator->(), ReadFile, file);
  }

  HRESULT LoadProgress(const GUID& job, StoredProgress* progress) override {
    *progress = StoredProgress();
    StatementUse use(load_progress_);
    use->Bind(job);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    progress->files = use->ReadInt();
    progress->files_transferred = use->ReadInt();
    progress->files_of_unknown_size = use->ReadInt();
    progress->bytes_total = static_cast<UINT64>(use->ReadInt());
    progress->bytes_filled = static_cast<UINT64>(use->ReadInt());
    return S_OK;
  }

  HRESULT AddDueCommand(const GUID& job, NotifyEvent event) override {
    if (read_only_) return E_ACCESSDENIED;
    StatementUse use(add_due_command_);
    use->Bind(job).Bind(static_cast<std::int64_t>(event));
    return Done(use->Step());
  }

  HRESULT LoadDueCommands(std::vector<DueCommand>* due) override {
    due->clear();
    // A reader opens the store as it is, which may be without the table.
    if (read_only_) return S_OK;
    StatementUse use(load_due_commands_);
    return ReadAllRows(use.operator->(), ReadDueCommand, due);
  }

  HRESULT RemoveDueCommand(const GUID& job, bool* removed) override {
    *removed = false;
    if (read_only_) return E_ACCESSDENIED;
    StatementUse use(remove_due_command_);
    use->Bind(job);
    if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    *removed = sqlite3_changes(database_) != 0;
    return S_OK;
  }

  HRESULT CheckForeignChanges(bool* changed) override {
    *changed = false;
    StatementUse use(data_version_);
    int rc = use->Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    std::int64_t version = use->ReadInt();
    *changed = version != data_version_seen_;
    data_version_seen_ = version;
    return S_OK;
  }

 private:
  void SetPath(const std::string& path) {
    path_ = path;
    const std::size_t slash = path.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }

  // An identity read from this store names its lock file beside the store.
  void PlaceIdentity(ProcessIdentity* identity) const {
    if (!identity->empty()) identity->store_directory = directory_;
  }
  void PlaceIdentity(JobRecord* record) const { PlaceIdentity(&record->transferrer); }

  // Writes go to the current version only; a claim of this process is written only while
  // the process holds its lock here, so that no one who reads it takes the process for dead.
  HRESULT PrepareToWrite(const JobRecord& record) {
    if (read_only_ || schema_version_ != kJobStoreSchemaVersion) return E_ACCESSDENIED;
    if (record.transferrer.empty() || !(record.transferrer == CurrentProcess())) return S_OK;
    return HoldProcessLock(directory_);
  }

  // The first version's store becomes the current one in one transaction: the process that
  // transferred a job is not known by a token (the job reads QUEUED until it is resumed), a
  // retry waits for that Resume, and a job counting its time without progress counts it from
  // now, since the old clock means nothing after a reboot.
  HRESULT Migrate() {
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

  // One write transaction; a durable one commits with the write-ahead log flushed to disk
  // (synchronous=FULL, which SQLite lets change between transactions only), the others
  // with it written but not flushed (NORMAL): progress stays cheap, and what a crash of the
  // machine may take back is progress since the last durable commit.
  HRESULT Transact(const std::function<HRESULT()>& work, bool durable) {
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

  HRESULT Commit(const std::function<HRESULT()>& work, bool durable) {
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
      if (sqlite3_file_control(database_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
              SQLITE_OK ||
          log == nullptr || log->pMethods == nullptr) {
        return E_FAIL;
      }
      if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_FULL); rc != SQLITE_OK) {
        return StoreError(rc);
      }
    }
    return hr;
  }

  HRESULT Execute(const char* sql) {
    int rc = sqlite3_exec(database_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : StoreError(rc);
  }

  HRESULT Done(int rc) { return rc == SQLITE_DONE ? S_OK : StoreError(rc); }

  // Runs `sql`, which gives one row of one integer, outside the prepared statements.
  HRESULT QueryInteger(std::string_view sql, std::int64_t* value) {
    Statement statement;
    int rc = statement.Prepare(database_, sql);
    if (rc != SQLITE_OK) return StoreError(rc);
    rc = statement.Step();
    if (rc != SQLITE_ROW) return StoreError(rc);
    *value = statement.ReadInt();
    return S_OK;
  }

  HRESULT ReadSchemaVersion(int* version) {
    std::int64_t value = 0;
    if (HRESULT hr = QueryInteger("PRAGMA user_version", &value); FAILED(hr)) return hr;
    *version = static_cast<int>(value);
    return S_OK;
  }

  HRESULT CreateSchema() {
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
      if (HRESULT hr = Execute(std::string(kCreateSchema).c_str()); FAILED(hr)) return hr;
      return Execute(("PRAGMA user_version=" + std::to_string(kJobStoreSchemaVersion)).c_str());
    });
  }

  HRESULT HasNoTables(bool* empty) {
    std::int64_t count = 0;
    if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema", &count); FAILED(hr)) {
      return hr;
    }
    *empty = count == 0;
    return S_OK;
  }

  HRESULT CheckTables() {
    std::int64_t count = 0;
    if (HRESULT hr = QueryInteger("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                                  "name IN ('jobs', 'files', 'listed_jobs')",
                                  &count);
        FAILED(hr)) {
      return hr;
    }
    return count == 3 ? S_OK : kStoreMissingTables;
  }

  HRESULT PrepareStatements() {
    const bool current = schema_version_ == kJobStoreSchemaVersion;
    const std::string written_columns =
        std::string(kCommonJobColumns) + std::string(kJobColumnsOfVersion2);
    const std::string job_columns =
        std::string(kCommonJobColumns) +
        std::string(current ? kReadColumnsOfVersion2 : kReadColumnsOfVersion1);
    std::string set_columns;
    {
      std::string_view rest = written_columns;
      while (!rest.empty()) {
        std::size_t comma = rest.find(", ");
        std::string_view name = rest.substr(0, comma);
        set_columns += (set_columns.empty() ? "" : ", ") + std::string(name) + " = ?";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      }
    }
    const std::string file_columns(kFileColumns);
    // Only a store opened for writing, always of the current version (Open), is written
    // (PrepareToWrite); its table of due commands exists from then on.
    if (!read_only_) {
      const std::pair<Statement*, std::string> writes[] = {
          {&insert_job_, "INSERT INTO jobs (" + written_columns + ") VALUES (" +
                             Placeholders(kJobColumnCount) + ")"},
          {&update_job_, "UPDATE jobs SET " + set_columns + " WHERE id = ?"},
          {&add_due_command_, "INSERT OR REPLACE INTO due_commands (job_id, event) VALUES (?, ?)"},
          {&load_due_commands_, "SELECT job_id, event FROM due_commands"},
          {&remove_due_command_, "DELETE FROM due_commands WHERE job_id = ?"},
      };
      for (const auto& [statement, sql] : writes) {
        int rc = statement->Prepare(database_, sql);
        if (rc != SQLITE_OK) return rc == SQLITE_ERROR ? kStoreMissingTables : StoreError(rc);
      }
    }
    const std::string claimed_by =
        current ? "transferrer_token = ?" : "transferrer_pid = ? AND transferrer_start = ?";
    const std::string resumed = "state IN (" + kResumedStates + ")";
    // The current version's holders come from the transferrer index alone: each distinct
    // token in it (a loose scan, one step per token rather than per job), kept when it holds
    // a resumed job; then nobody, when some resumed job is nobody's. Anything but a token's
    // 16 bytes names nobody, as ReadJob reads it. The first version has no such index; its
    // stores are only read, and seldom.
    const std::string load_transferrers =
        current
            ? "WITH RECURSIVE tokens(token) AS ("
              " SELECT min(transferrer_token) FROM jobs"
              " UNION ALL SELECT (SELECT min(transferrer_token) FROM jobs"
              " WHERE transferrer_token > token) FROM tokens WHERE token IS NOT NULL)"
              " SELECT CASE WHEN length(token) = 16 THEN token END, 0, 0 FROM tokens"
              " WHERE token IS NOT NULL AND EXISTS (SELECT 1 FROM jobs"
              " WHERE transferrer_token = token AND " +
                  resumed +
                  ")"
                  " UNION SELECT NULL, 0, 0 WHERE EXISTS (SELECT 1 FROM jobs"
                  " WHERE transferrer_token IS NULL AND " +
                  resumed + ")"
            : "SELECT DISTINCT NULL, transferrer_pid, transferrer_start FROM jobs WHERE " + resumed;
    const std::string resumed_of =
        "SELECT " + job_columns + " FROM jobs WHERE " + resumed + " AND " + claimed_by;
    const std::string resumed_of_nobody =
        current ? "SELECT " + job_columns + " FROM jobs WHERE " + resumed +
                      " AND (transferrer_token IS NULL OR length(transferrer_token) != 16)"
                : resumed_of;
    const std::pair<Statement*, std::string> statements[] = {
        {&load_job_, "SELECT " + job_columns + " FROM jobs WHERE id = ?"},
        {&load_jobs_, "SELECT " + job_columns + " FROM jobs WHERE id IN (" +
                          Placeholders(static_cast<int>(kIdsPerLoad)) + ")"},
        // In one sort (`+` keeps the listing's index out): through the index every job would
        // be looked up in its table for its state, in the index's order.
        {&load_listed_job_ids_,
         "SELECT id FROM jobs WHERE state NOT IN (7, 8) ORDER BY +creation_time LIMIT ?"},
        {&load_newest_listed_key_,
         "SELECT creation_time, id FROM jobs WHERE state NOT IN (7, 8) "
         "ORDER BY creation_time DESC, id DESC LIMIT 1"},
        // The files of a page's jobs in the same steps: each is found by its job's key while
        // the job's row is at hand, rather than by a second query over the page's ids.
        {&load_listing_page_,
         "SELECT job_id IS NOT NULL, job_id, " + file_columns + ", " + job_columns +
             " FROM jobs LEFT JOIN files ON job_id = id AND file_count <= ?"
             " WHERE (creation_time, id) > (?, ?) AND (creation_time, id) <= (?, ?) "
             "AND (state NOT IN (7, 8) OR modification_time >= ?) "
             "ORDER BY creation_time, id LIMIT ?"},
        {&load_claimed_jobs_, "SELECT " + job_columns + " FROM jobs WHERE " + claimed_by +
                                  " AND state NOT IN (7, 8) ORDER BY priority, creation_time"},
        {&load_resumed_transferrers_, load_transferrers},
        {&load_resumed_jobs_of_, resumed_of},
        {&load_resumed_jobs_of_nobody_, resumed_of_nobody},
        {&count_listed_jobs_, "SELECT count FROM listed_jobs"},
        {&purge_files_,
         "DELETE FROM files WHERE job_id IN (SELECT id FROM jobs WHERE state IN (7, 8) AND "
         "modification_time < ?)"},
        {&purge_jobs_, "DELETE FROM jobs WHERE state IN (7, 8) AND modification_time < ?"},
        {&insert_file_,
         "INSERT INTO files (job_id, " + file_columns + ") VALUES (?, " + Placeholders(9) + ")"},
        {&update_file_, "UPDATE files SET (" + file_columns + ") = (" + Placeholders(9) +
                            ") WHERE job_id = ? AND position = ?"},
        {&update_file_transfer_, "UPDATE files SET (" + std::string(kFileTransferColumns) +
                                     ") = (" + Placeholders(5) +
                                     ") WHERE job_id = ? AND position = ?"},
        {&load_files_, "SELECT " + file_columns + " FROM files WHERE job_id = ? ORDER BY position"},
        {&load_file_, "SELECT " + file_columns + " FROM files WHERE job_id = ? AND position = ?"},
        {&load_progress_,
         "SELECT count(*), coalesce(sum(transferred), 0), coalesce(sum(bytes_total = -1), 0), "
         "size_sum(CASE WHEN bytes_total = -1 THEN 0 ELSE bytes_total END), size_sum(filled) "
         "FROM files WHERE job_id = ?"},
        {&data_version_, "PRAGMA data_version"},
    };
    for (const auto& [statement, sql] : statements) {
      int rc = statement->Prepare(database_, sql);
      if (rc != SQLITE_OK) return rc == SQLITE_ERROR ? kStoreMissingTables : StoreError(rc);
    }
    bool ignored = false;
    return CheckForeignChanges(&ignored);
  }

  std::string path_;
  std::string directory_;   // the folder of path_
  int schema_version_ = 0;  // of the store as opened: older ones are read only
  bool read_only_ = false;  // opened by ReadSqliteJobStore
  sqlite3* database_ = nullptr;
  int write_depth_ = 0;
  bool write_failed_ = false;
  bool durable_wanted_ = false;  // a durable write joined the one under way
  bool read_together_ = false;   // inside ReadTogether
  std::int64_t data_version_seen_ = 0;
  Statement insert_job_, update_job_, load_job_, load_jobs_, load_listed_job_ids_,
      load_newest_listed_key_, load_listing_page_, load_claimed_jobs_, load_resumed_transferrers_,
      load_resumed_jobs_of_, load_resumed_jobs_of_nobody_, count_listed_jobs_, purge_files_,
      purge_jobs_, insert_file_, update_file_, update_file_transfer_, load_files_, load_file_,
      load_progress_, data_version_, add_due_command_, load_due_commands_, remove_due_command_;
};

// One attempt of ReadSqliteJobStore, with its results; *changed is set when the file was
// written while it was read as immutable, so that what `read` saw may be torn.
HRESULT ReadOnce(const std::string& path, bool allow_immutable,
                 const std::function<HRESULT(JobStore*)>& read, bool* changed) {
  *changed = false;
  const ClosingFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return S_FALSE;
    return errno == EACCES || errno == EPERM || errno == ELOOP
               ? E_ACCESSDENIED
               : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  struct stat before {};
  if (fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid()) {
    return E_ACCESSDENIED;
  }
  // Only once the file is known to be this user's store.
  if (UndoUnfinishedChange(path) && fstat(fd.get(), &before) != 0) return E_FAIL;
  // The file a store is created as before it has a schema.
  if (before.st_size == 0) return S_FALSE;
  if (HRESULT hr = ShareLikeAReader(fd.get()); FAILED(hr)) return hr;
  // Without a write-ahead log (or a rollback journal) every committed change is in the file
  // itself, and the file can be read as it is: SQLite's own read-only access would create
  // the -wal and -shm files, and could not remove them.
  const bool immutable = allow_immutable && !Exists(path + "-wal") && !Exists(path + "-journal");
  HRESULT hr;
  {
    // Closed before `fd`: closing any descriptor of the file drops the process's locks on
    // it, SQLite's own among them.
    SqliteJobStore store;
    hr = store.OpenForReading(path, immutable);
    if (hr == S_OK) hr = store.ReadSnapshot(read);
  }
  if (!immutable) return hr;
  struct stat after {};
  if (fstat(fd.get(), &after) != 0) return E_FAIL;
  *changed = !(SignatureOf(before) == SignatureOf(after));
  return hr;
}

}  // namespace

HRESULT OpenSqliteJobStore(const std::string& path, std::unique_ptr<JobStore>* store) {
  store->reset();
  if (HRESULT hr = PrepareStoreFile(path); FAILED(hr)) return hr;
  auto opened = std::make_unique<SqliteJobStore>();
  if (HRESULT hr = opened->Open(path); FAILED(hr)) return hr;
  *store = std::move(opened);
  return S_OK;
}

HRESULT ReadSqliteJobStore(const std::string& path, const std::function<HRESULT(JobStore*)>& read) {
  // The lock keeps writers out of the file, so a change is unlikely; the last attempt reads
  // through SQLite's locks and log, which cannot be wrong but may leave side files.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    HRESULT hr = ReadOnce(path, attempt < kAttempts, read, &changed);
    if (!changed) return hr;
  }
}
