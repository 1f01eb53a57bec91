// The store's schema: its tables, the version it has reached and the steps from the first one.
#pragma once

#include <sqlite3.h>

#include <string_view>

// SQLite would begin every page cache (each connection's, and each temporary table's that a
// statement builds) with room for 20 pages in one allocation that it writes through at once:
// 87 KB resident per cache from its first page on, where a store this small uses a few pages.
// Without that first allocation pages are allocated as they are read. Set before SQLite sets
// itself up, which the first connection of the process does; once SQLite is set up (by
// someone else) the call fails and changes nothing.
void ConfigureSqlite();

// size_sum(X): the sum of the integers X, held at the ends of 64 bits instead of failing as
// sum() does when it overflows: a server may declare a size up to 63 bits for each of a job's
// files, and a job's progress is read all the same. Exact below that bound; 0 for no rows.
void SizeSumStep(sqlite3_context* context, int argc, sqlite3_value** argv);
void SizeSumFinal(sqlite3_context* context);

// The jobs and their files are kept in the order in which they were added, which is the
// listing's (creation time): their keys are GUIDs, and tables ordered by them would have a
// listing of a full queue read a page of each table for every job, well past what the
// page cache holds. A table with a rowid is laid out in that order, its key an index.
inline constexpr std::string_view kCreateTables = R"sql(
CREATE TABLE jobs (
  id BLOB PRIMARY KEY NOT NULL,
  type INTEGER NOT NULL,
  state INTEGER NOT NULL,
  display_name BLOB NOT NULL,
  description BLOB NOT NULL,
  priority INTEGER NOT NULL,
  notify_flags INTEGER NOT NULL,
  notify_program BLOB NOT NULL,
  notify_parameters BLOB NOT NULL,
  retry_delay INTEGER NOT NULL,
  no_progress_timeout INTEGER NOT NULL,
  maximum_download_time INTEGER NOT NULL,
  custom_headers BLOB,
  proxy_usage INTEGER NOT NULL,
  proxy_list BLOB,
  proxy_bypass_list BLOB,
  security_flags INTEGER NOT NULL,
  file_acl_flags INTEGER NOT NULL,
  owner BLOB NOT NULL,
  cost_flags INTEGER NOT NULL,
  notification_clsid BLOB NOT NULL,
  dynamic_content INTEGER NOT NULL,
  high_performance INTEGER NOT NULL,
  maximum_download_size INTEGER NOT NULL,
  minimum_notification_interval INTEGER NOT NULL,
  on_demand INTEGER NOT NULL,
  creation_time INTEGER NOT NULL,
  modification_time INTEGER NOT NULL,
  completion_time INTEGER NOT NULL,
  error_count INTEGER NOT NULL,
  failure_code INTEGER NOT NULL,
  failure_context INTEGER NOT NULL,
  failure_file INTEGER NOT NULL,
  failure_protocol TEXT NOT NULL,
  failure_detail TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  -- In the order, and with the defaults, that the change from the first version gives them.
  -- The token of the process that transfers the job (process_identity.h); NULL for none.
  transferrer_token BLOB,
  -- Wall-clock nanoseconds since 1970 (clocks.h).
  retry_at_unix_ns INTEGER NOT NULL DEFAULT 0,
  no_progress_since_unix_ns INTEGER NOT NULL DEFAULT 0,
  -- The client's variables (client_environment.h), each NAME=VALUE and a NUL.
  client_environment BLOB NOT NULL DEFAULT x''
);
CREATE TABLE files (
  job_id BLOB NOT NULL,
  position INTEGER NOT NULL,
  remote_name BLOB NOT NULL,
  local_name BLOB NOT NULL,
  temporary_name TEXT NOT NULL,
  bytes_total INTEGER NOT NULL,
  filled INTEGER NOT NULL,
  validator TEXT NOT NULL,
  transferred INTEGER NOT NULL,
  completed INTEGER NOT NULL,
  PRIMARY KEY (job_id, position)
);
)sql";

// The jobs' indexes, and the triggers that keep the count of listed jobs (below): made after
// the tables are filled when a store is laid out anew (kLaidOutByKey).
inline constexpr std::string_view kCreateIndexesAndTriggers = R"sql(
CREATE INDEX jobs_by_state ON jobs(state);
CREATE INDEX jobs_by_transferrer ON jobs(transferrer_token);
CREATE TRIGGER listed_on_insert AFTER INSERT ON jobs WHEN NEW.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count + 1; END;
CREATE TRIGGER listed_on_delete AFTER DELETE ON jobs WHEN OLD.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count - 1; END;
CREATE TRIGGER listed_on_final AFTER UPDATE OF state ON jobs
  WHEN OLD.state NOT IN (7, 8) AND NEW.state IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count - 1; END;
CREATE TRIGGER listed_on_revival AFTER UPDATE OF state ON jobs
  WHEN OLD.state IN (7, 8) AND NEW.state NOT IN (7, 8)
  BEGIN UPDATE listed_jobs SET count = count + 1; END;
)sql";

// The number of listed (not final) jobs, kept by triggers so that the per-user limit costs
// one row read, not a count over the queue.
inline constexpr std::string_view kCreateListedJobs = R"sql(
CREATE TABLE listed_jobs (count INTEGER NOT NULL);
INSERT INTO listed_jobs VALUES (0);
)sql";

// Stores written by the first releases keep both tables ordered by their keys (WITHOUT
// ROWID): 1 when that is so. The same columns, so every statement reads both layouts alike.
inline constexpr std::string_view kLaidOutByKey =
    "SELECT count(*) != 0 FROM sqlite_schema WHERE type = 'table' AND name IN ('jobs', 'files') "
    "AND sql LIKE '%WITHOUT ROWID'";

// Such a store's tables set aside, under these names, while their rows are copied in order.
inline constexpr std::string_view kSetAsideLaidOutByKey = R"sql(
DROP INDEX jobs_by_state;
DROP INDEX jobs_by_transferrer;
DROP INDEX IF EXISTS jobs_by_age;
DROP TRIGGER listed_on_insert;
DROP TRIGGER listed_on_delete;
DROP TRIGGER listed_on_final;
DROP TRIGGER listed_on_revival;
ALTER TABLE jobs RENAME TO jobs_by_key;
ALTER TABLE files RENAME TO files_by_key;
)sql";
inline constexpr std::string_view kDropLaidOutByKey = R"sql(
DROP TABLE jobs_by_key;
DROP TABLE files_by_key;
)sql";

// The notify command lines that are due (job_state_machine.h): a row per job whose move to
// TRANSFERRED or ERROR asked for its program, until a process takes it to run the program.
// Added to a store of the current version as it is opened for writing: older programs never
// name it, and readers never need it.
inline constexpr std::string_view kCreateDueCommands =
    "CREATE TABLE IF NOT EXISTS due_commands (job_id BLOB PRIMARY KEY NOT NULL, "
    "event INTEGER NOT NULL) WITHOUT ROWID";

// The listing's order (JobStore::LoadListingPage), so that a page of it costs a few steps of
// the index per job rather than a sort of the queue. Added, like the table above, as a writer
// opens the store; a reader of a store without it lists the queue in one sort.
inline constexpr std::string_view kCreateListingIndex =
    "CREATE INDEX IF NOT EXISTS jobs_by_age ON jobs(creation_time, id)";

// The first version's store, and how it becomes the current one (Migrate).
inline constexpr int kVersion1 = 1;
inline constexpr std::string_view kAddColumnsOfVersion2 = R"sql(
ALTER TABLE jobs ADD COLUMN transferrer_token BLOB;
ALTER TABLE jobs ADD COLUMN retry_at_unix_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN no_progress_since_unix_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN client_environment BLOB NOT NULL DEFAULT x'';
)sql";
inline constexpr std::string_view kDropColumnsOfVersion1 = R"sql(
DROP INDEX jobs_by_transferrer;
ALTER TABLE jobs DROP COLUMN retry_at;
ALTER TABLE jobs DROP COLUMN no_progress_since;
ALTER TABLE jobs DROP COLUMN transferrer_pid;
ALTER TABLE jobs DROP COLUMN transferrer_start;
CREATE INDEX jobs_by_transferrer ON jobs(transferrer_token);
)sql";
