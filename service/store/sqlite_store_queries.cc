// The job store's queries and the statements they run.
#include "service/store/sqlite_store_class.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service/store/process_identity.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/sqlite_rows.h"
#include "service/store/sqlite_schema.h"
#include "service/store/store_errors.h"

namespace {

// The states of a resumed job: QUEUED, CONNECTING, TRANSFERRING, TRANSIENT_ERROR.
const std::string kResumedStates =
    std::to_string(BG_JOB_STATE_QUEUED) + ", " + std::to_string(BG_JOB_STATE_CONNECTING) + ", " +
    std::to_string(BG_JOB_STATE_TRANSFERRING) + ", " + std::to_string(BG_JOB_STATE_TRANSIENT_ERROR);

// The ids one query of LoadJobs asks for.
constexpr std::size_t kIdsPerLoad = 64;

}  // namespace

// Refused with E_ACCESSDENIED on a reader's store or an older schema. When the record names this
// process as its transferrer, PrepareToWrite takes the process lock first, so no row names us
// before we hold it.
HRESULT SqliteJobStore::InsertJob(const JobRecord& record) {
  if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
  StatementUse use(insert_job_);
  BindJob(use.operator->(), record);
  return Done(use->Step());
}

// Rewrites the job's whole row from the record, after the same gate as InsertJob.
HRESULT SqliteJobStore::UpdateJob(const JobRecord& record) {
  if (HRESULT hr = PrepareToWrite(record); FAILED(hr)) return hr;
  StatementUse use(update_job_);
  BindJob(use.operator->(), record);
  // BindJob has filled the placeholders of the SET list; the next one is the id in WHERE, so this
  // bind must come after it.
  use->Bind(record.id);
  if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no job has this id.
  return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
}

HRESULT SqliteJobStore::LoadJob(const GUID& id, JobRecord* record) {
  *record = JobRecord();
  StatementUse use(load_job_);
  use->Bind(id);
  HRESULT hr = ReadOneRow(use.operator->(), ReadJob, record);
  PlaceIdentity(record);
  return hr;
}

// Ids without a row are simply left out, and the records come in the order SQLite finds them, not
// that of `ids`. Ids past the first 64 are read by further queries, which may see a later commit
// unless the caller reads inside one transaction (ReadSnapshot). 130 ids make three queries: 64,
// 64 and 2, the last one binding the final id 63 times.
HRESULT SqliteJobStore::LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) {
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
      // A failure in a later query drops what the earlier ones gave, so a caller does not take
      // part of the jobs for the whole.
      records->clear();
      return StoreError(rc);
    }
  }
  return S_OK;
}

HRESULT SqliteJobStore::LoadListedJobIds(std::int64_t limit, std::vector<GUID>* ids) {
  StatementUse use(load_listed_job_ids_);
  use->Bind(limit);
  return ReadAllRows(use.operator->(), ReadJobId, ids);
}

// An empty listing is a success with `found` false. The key sorts by creation time, then id, as
// LoadListingPage compares it, so it can serve as that method's `last`: jobs added later then stay
// out of a listing already begun.
HRESULT SqliteJobStore::LoadNewestListedKey(ListingKey* key, bool* found) {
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

// Gives the jobs after `after` (from the start when null) up to and including `last`, so the key
// of a page's last job is where the next page starts. Jobs in states 7 and 8 come only when
// modified at or after `ended_since`. `files` runs parallel to `records`: an empty list means a
// job without files, no list at all means that its files were not all read and must be loaded
// separately.
HRESULT SqliteJobStore::LoadListingPage(
    const ListingKey* after, const ListingKey& last, std::uint64_t ended_since, std::int64_t limit,
    std::int64_t most_files, std::vector<JobRecord>* records,
    std::vector<std::optional<std::vector<FileRecord>>>* files) {
  records->clear();
  files->clear();
  // A row per file read, one for a job without: `limit` jobs and the first row past them.
  // Bounded, so that a store without the listing's index sorts no more than a page.
  const std::int64_t rows_wanted = limit * std::max<std::int64_t>(most_files, 1) + 1;
  StatementUse use(load_listing_page_);
  // This placeholder stands in the join's ON, ahead of those in WHERE, so it is bound first. There
  // it drops only the files: a job with more than `most_files` still gives one row, with its file
  // columns null.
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
  // With a limit of 2 and `most_files` 3, seven rows are asked for. Two jobs whose `file_count` is
  // right fill at most six, so the seventh belongs to a third job and sets this. If it is still
  // unset at the seventh row, some job had more file rows than its count says, and the last job's
  // list cannot be taken as complete.
  bool past_page = false;
  int rc;
  while ((rc = use->Step()) == SQLITE_ROW) {
    ++rows;
    const bool has_file = use->ReadInt() != 0;
    const GUID job = use->ReadGuid();
    // Read even from a row without a file: reads move through the columns in the order selected,
    // and the job's columns begin only after the file's.
    FileRecord file = ReadFile(use.operator->());
    // A row without a file has a null job id to compare, but it is its job's only row, so it
    // starts a new job by itself.
    if (!has_file || records->empty() || records->back().id != job) {
      if (static_cast<std::int64_t>(records->size()) == limit) {
        past_page = true;
        break;
      }
      // The job's columns repeat on each of its rows; they are read from the first one only.
      records->push_back(ReadJob(use.operator->()));
      PlaceIdentity(&records->back());
      // Starts as a present, empty list, which is what a job without files keeps.
      files->emplace_back(std::in_place);
    }
    if (has_file) (*files->back()).push_back(std::move(file));
  }
  // SQLITE_ROW here means that the loop broke off at the end of the page, which is no failure.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    records->clear();
    files->clear();
    return StoreError(rc);
  }
  // Cut short by the bound: the last job may have more files than it got.
  if (!past_page && rows == rows_wanted) files->back().reset();
  for (std::size_t i = 0; i < records->size(); ++i) {
    std::optional<std::vector<FileRecord>>& job_files = (*files)[i];
    // The join gave such a job no files, so its empty list would pass for a job that has none.
    // With `most_files` 10, a job of 12 files ends without a list and a job of 0 files with an
    // empty one.
    if ((*records)[i].file_count > most_files) job_files.reset();
    // The files' key gives them in index order already; that is not the query's to promise.
    if (job_files) {
      std::stable_sort(job_files->begin(), job_files->end(),
                       [](const FileRecord& a, const FileRecord& b) { return a.index < b.index; });
    }
  }
  return S_OK;
}

// Leaves out states 7 and 8 and orders by priority, then creation time.
HRESULT SqliteJobStore::LoadJobsClaimedBy(const ProcessIdentity& transferrer,
                                          std::vector<JobRecord>* records) {
  StatementUse use(load_claimed_jobs_);
  // Must bind what `claimed_by` in PrepareStatements asks for: a pid and a start time in the first
  // version, one token in the current one.
  if (schema_version_ == kVersion1) {
    use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
  } else {
    use->BindBytes(TokenBytes(transferrer));
  }
  HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
  for (JobRecord& record : *records) PlaceIdentity(&record);
  return hr;
}

// Gives one identity per distinct holder of a resumed job, and one for nobody if some resumed job
// has no holder. For jobs with tokens A, A, A and B the current query steps to A, then B, then
// null, which ends it: three lookups however many jobs A holds.
HRESULT SqliteJobStore::LoadResumedTransferrers(std::vector<ProcessIdentity>* transferrers) {
  StatementUse use(load_resumed_transferrers_);
  HRESULT hr = ReadAllRows(use.operator->(), ReadTransferrer, transferrers);
  // Nobody's identity is empty and stays so: PlaceIdentity sets the directory only on one that
  // names a process.
  for (ProcessIdentity& transferrer : *transferrers) PlaceIdentity(&transferrer);
  return hr;
}

// Takes an identity as LoadResumedTransferrers gives it, the empty one included.
HRESULT SqliteJobStore::LoadResumedJobsOf(const ProcessIdentity& transferrer,
                                          std::vector<JobRecord>* records) {
  const bool nobody = transferrer.empty();
  StatementUse use(nobody ? load_resumed_jobs_of_nobody_ : load_resumed_jobs_of_);
  // Tested before `nobody`, because the first version uses the same SQL for both and needs its two
  // values either way. The current version's query for nobody has no placeholder to bind.
  if (schema_version_ == kVersion1) {
    use->Bind(transferrer.legacy_pid).Bind(transferrer.legacy_start_ticks);
  } else if (!nobody) {
    use->BindBytes(TokenBytes(transferrer));
  }
  HRESULT hr = ReadAllRows(use.operator->(), ReadJob, records);
  for (JobRecord& record : *records) PlaceIdentity(&record);
  return hr;
}

HRESULT SqliteJobStore::CountListedJobs(std::int64_t* count) {
  *count = 0;
  StatementUse use(count_listed_jobs_);
  int rc = use->Step();
  // The count is kept in a table of its own rather than taken over the jobs. That table without
  // its row is no store of ours, hence the same error as for a missing table.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kStoreMissingTables : StoreError(rc);
  *count = use->ReadInt();
  return S_OK;
}

// Deletes jobs in states 7 and 8 modified strictly before the given time: with 500, a job modified
// at 499 goes and one at 500 stays. Both deletes share one write, so a failure in the second
// brings the files back.
HRESULT SqliteJobStore::PurgeFinalJobs(std::uint64_t modified_before) {
  return Write([&] {
    {
      // Files go first: they are found through their jobs' rows, and once those were deleted this
      // query would match nothing.
      StatementUse use(purge_files_);
      use->Bind(static_cast<std::int64_t>(modified_before));
      if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
    }
    StatementUse use(purge_jobs_);
    use->Bind(static_cast<std::int64_t>(modified_before));
    return Done(use->Step());
  });
}

HRESULT SqliteJobStore::InsertFile(const GUID& job, const FileRecord& file) {
  StatementUse use(insert_file_);
  use->Bind(job);
  BindFile(use.operator->(), file);
  return Done(use->Step());
}

// Here the file's nine columns are bound before the job and position, the reverse of InsertFile,
// since SET precedes WHERE.
HRESULT SqliteJobStore::UpdateFile(const GUID& job, const FileRecord& file) {
  StatementUse use(update_file_);
  BindFile(use.operator->(), file);
  use->Bind(job).Bind(file.index);
  if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
  return sqlite3_changes(database_) == 0 ? BG_E_NOT_FOUND : S_OK;
}

// Writes only the five columns a transfer moves, leaving the rest of the row alone. The binds must
// keep the order of kFileTransferColumns.
HRESULT SqliteJobStore::UpdateFileTransfer(const GUID& job, const FileRecord& file) {
  StatementUse use(update_file_transfer_);
  // The sizes are stored signed: a `bytes_total` with every bit set becomes -1, the value
  // LoadProgress counts as an unknown size.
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

// A job without files and an id without a job look alike here: neither has a row.
HRESULT SqliteJobStore::LoadFiles(const GUID& job, std::vector<FileRecord>* files) {
  StatementUse use(load_files_);
  use->Bind(job);
  return ReadAllRows(use.operator->(), ReadFile, files);
}

HRESULT SqliteJobStore::LoadFile(const GUID& job, std::int64_t index, FileRecord* file) {
  *file = FileRecord();
  StatementUse use(load_file_);
  use->Bind(job).Bind(index);
  return ReadOneRow(use.operator->(), ReadFile, file);
}

// Sums up in SQL, without loading the files. Sizes of 100, 50 and -1 count as three files, one of
// them of unknown size, and hand size_sum 100, 50 and 0, so that the -1 does not lower the total.
HRESULT SqliteJobStore::LoadProgress(const GUID& job, StoredProgress* progress) {
  *progress = StoredProgress();
  StatementUse use(load_progress_);
  use->Bind(job);
  int rc = use->Step();
  // An aggregate without GROUP BY gives one row even for a job with no files, so anything else is
  // an error.
  if (rc != SQLITE_ROW) return StoreError(rc);
  progress->files = use->ReadInt();
  progress->files_transferred = use->ReadInt();
  progress->files_of_unknown_size = use->ReadInt();
  progress->bytes_total = static_cast<UINT64>(use->ReadInt());
  progress->bytes_filled = static_cast<UINT64>(use->ReadInt());
  return S_OK;
}

HRESULT SqliteJobStore::AddDueCommand(const GUID& job, NotifyEvent event) {
  // A reader has no such statement prepared (PrepareStatements), so it must turn back before using
  // it.
  if (read_only_) return E_ACCESSDENIED;
  StatementUse use(add_due_command_);
  use->Bind(job).Bind(static_cast<std::int64_t>(event));
  return Done(use->Step());
}

HRESULT SqliteJobStore::LoadDueCommands(std::vector<DueCommand>* due) {
  due->clear();
  // A reader opens the store as it is, which may be without the table.
  if (read_only_) return S_OK;
  StatementUse use(load_due_commands_);
  return ReadAllRows(use.operator->(), ReadDueCommand, due);
}

// `removed` tells who took the command: when two processes delete the same row, only one of them
// sees a change and may act on it.
HRESULT SqliteJobStore::RemoveDueCommand(const GUID& job, bool* removed) {
  *removed = false;
  if (read_only_) return E_ACCESSDENIED;
  StatementUse use(remove_due_command_);
  use->Bind(job);
  if (HRESULT hr = Done(use->Step()); FAILED(hr)) return hr;
  *removed = sqlite3_changes(database_) != 0;
  return S_OK;
}

// SQLite's data_version moves when another connection commits, not when this one does. The numbers
// mean something only against earlier ones from the same connection. A change is reported once:
// after 3 was seen, a 4 gives true and the next 4 false; several commits between two calls count
// as one.
HRESULT SqliteJobStore::CheckForeignChanges(bool* changed) {
  *changed = false;
  StatementUse use(data_version_);
  int rc = use->Step();
  if (rc != SQLITE_ROW) return StoreError(rc);
  std::int64_t version = use->ReadInt();
  *changed = version != data_version_seen_;
  data_version_seen_ = version;
  return S_OK;
}

// Needs `schema_version_` set and the tables in place, since SQLite resolves names as it prepares.
// The methods above bind by position, so a changed placeholder here needs the same change there.
HRESULT SqliteJobStore::PrepareStatements() {
  const bool current = schema_version_ == kJobStoreSchemaVersion;
  const std::string written_columns =
      std::string(kCommonJobColumns) + std::string(kJobColumnsOfVersion2);
  const std::string job_columns =
      std::string(kCommonJobColumns) +
      std::string(current ? kReadColumnsOfVersion2 : kReadColumnsOfVersion1);
  std::string set_columns;
  {
    // Turns "a, b" into "a = ?, b = ?", in the order BindJob fills. It splits at a comma and one
    // space, so the column lists must be written exactly so, including where the two are joined.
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
      // SQLITE_ERROR is what SQLite answers to SQL naming a table or column that does not exist,
      // so the file is taken as not holding our tables.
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
  // In the current version this cannot find nobody's jobs: in SQL, `=` does not match a null
  // token. Hence the separate query below.
  const std::string resumed_of =
      "SELECT " + job_columns + " FROM jobs WHERE " + resumed + " AND " + claimed_by;
  const std::string resumed_of_nobody =
      current ? "SELECT " + job_columns + " FROM jobs WHERE " + resumed +
                    " AND (transferrer_token IS NULL OR length(transferrer_token) != 16)"
              : resumed_of;
  // Prepared for readers too, the writes to files and the purges included: SQLite prepares those
  // on a read-only connection and refuses them only when they run.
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
      {&update_file_transfer_, "UPDATE files SET (" + std::string(kFileTransferColumns) + ") = (" +
                                   Placeholders(5) + ") WHERE job_id = ? AND position = ?"},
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
    // The progress query uses size_sum, which Connect must have registered by now; without it this
    // would report missing tables.
    if (rc != SQLITE_OK) return rc == SQLITE_ERROR ? kStoreMissingTables : StoreError(rc);
  }
  // Takes the present data version as the starting point, so that the first caller hears only of
  // changes made after opening.
  bool ignored = false;
  return CheckForeignChanges(&ignored);
}
