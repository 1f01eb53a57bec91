// The job store's class on one SQLite connection, which its opening, its transactions and its
// queries are written in separate files of.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/job_store.h"
#include "service/store/process_identity.h"
#include "service/store/sqlite_rows.h"

class SqliteJobStore final : public JobStore {
 public:
  // close_v2 leaves the connection to close itself once the statements (members, destroyed
  // after this body) are finalized.
  ~SqliteJobStore() override { sqlite3_close_v2(database_); }

  const std::string& path() const override { return path_; }

  // Opens the connection (`name` a path or, with SQLITE_OPEN_URI, a URI) and reads the
  // schema's version first: a file that is not a database fails here, before anything could
  // be written to it, and a newer store is refused untouched.
  HRESULT Connect(const std::string& name, int flags, int* version);
  HRESULT Open(const std::string& path);

  // For ReadSqliteJobStore: never writes, creates no side file when `immutable` (SQLite
  // then neither locks nor looks for a write-ahead log). S_FALSE for a database that no
  // process has given a schema yet.
  HRESULT OpenForReading(const std::string& path, bool immutable);

  // Runs `read` in one read transaction, so that all it reads is of one moment.
  HRESULT ReadSnapshot(const std::function<HRESULT(JobStore*)>& read);
  HRESULT Write(const std::function<HRESULT()>& work) override { return Transact(work, false); }

  HRESULT WriteDurably(const std::function<HRESULT()>& work) override;
  HRESULT Checkpoint() override;
  HRESULT ReadTogether(const std::function<HRESULT()>& work) override;
  HRESULT InsertJob(const JobRecord& record) override;
  HRESULT UpdateJob(const JobRecord& record) override;
  HRESULT LoadJob(const GUID& id, JobRecord* record) override;
  HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) override;
  HRESULT LoadListedJobIds(std::int64_t limit, std::vector<GUID>* ids) override;
  HRESULT LoadNewestListedKey(ListingKey* key, bool* found) override;
  HRESULT LoadListingPage(const ListingKey* after, const ListingKey& last,
                          std::uint64_t ended_since, std::int64_t limit, std::int64_t most_files,
                          std::vector<JobRecord>* records,
                          std::vector<std::optional<std::vector<FileRecord>>>* files) override;
  HRESULT LoadJobsClaimedBy(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override;
  HRESULT LoadResumedTransferrers(std::vector<ProcessIdentity>* transferrers) override;
  HRESULT LoadResumedJobsOf(const ProcessIdentity& transferrer,
                            std::vector<JobRecord>* records) override;
  HRESULT CountListedJobs(std::int64_t* count) override;
  HRESULT PurgeFinalJobs(std::uint64_t modified_before) override;
  HRESULT InsertFile(const GUID& job, const FileRecord& file) override;
  HRESULT UpdateFile(const GUID& job, const FileRecord& file) override;
  HRESULT UpdateFileTransfer(const GUID& job, const FileRecord& file) override;
  HRESULT LoadFiles(const GUID& job, std::vector<FileRecord>* files) override;
  HRESULT LoadFile(const GUID& job, std::int64_t index, FileRecord* file) override;
  HRESULT LoadProgress(const GUID& job, StoredProgress* progress) override;
  HRESULT AddDueCommand(const GUID& job, NotifyEvent event) override;
  HRESULT LoadDueCommands(std::vector<DueCommand>* due) override;
  HRESULT RemoveDueCommand(const GUID& job, bool* removed) override;
  HRESULT CheckForeignChanges(bool* changed) override;

 private:
  void SetPath(const std::string& path);

  // An identity read from this store names its lock file beside the store.
  void PlaceIdentity(ProcessIdentity* identity) const;
  void PlaceIdentity(JobRecord* record) const { PlaceIdentity(&record->transferrer); }

  // Writes go to the current version only; a claim of this process is written only while
  // the process holds its lock here, so that no one who reads it takes the process for dead.
  HRESULT PrepareToWrite(const JobRecord& record);

  // The first version's store becomes the current one in one transaction: the process that
  // transferred a job is not known by a token (the job reads QUEUED until it is resumed), a
  // retry waits for that Resume, and a job counting its time without progress counts it from
  // now, since the old clock means nothing after a reboot.
  HRESULT Migrate();

  // A store whose tables are ordered by their keys (kLaidOutByKey) has them copied in the
  // order their rows were added, in one transaction; S_OK when there is nothing to do.
  HRESULT LayOutInAddedOrder();

  // The names of `table`'s columns, each in double quotes, with commas between.
  HRESULT ReadColumnNames(std::string_view table, std::string* names);

  // One write transaction; a durable one commits with the write-ahead log flushed to disk
  // (synchronous=FULL, which SQLite lets change between transactions only), the others
  // with it written but not flushed (NORMAL): progress stays cheap, and what a crash of the
  // machine may take back is progress since the last durable commit.
  HRESULT Transact(const std::function<HRESULT()>& work, bool durable);

  HRESULT Commit(const std::function<HRESULT()>& work, bool durable);
  HRESULT Execute(const char* sql);
  HRESULT Done(int rc) { return rc == SQLITE_DONE ? S_OK : StoreError(rc); }

  // Runs `sql`, which gives one row of one integer, outside the prepared statements.
  HRESULT QueryInteger(std::string_view sql, std::int64_t* value);

  HRESULT ReadSchemaVersion(int* version);
  HRESULT CreateSchema();
  HRESULT HasNoTables(bool* empty);
  HRESULT CheckTables();
  HRESULT PrepareStatements();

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
