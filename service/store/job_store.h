// What the service needs from storage, nothing about how it is kept.
//
// A JobStore is not thread-safe: its owner serialises every call. Several stores (in several
// processes) may share one underlying store; Write keeps their changes from interleaving.
// Every failure is an HRESULT (store_errors.h names the store's own); out-parameters are
// cleared on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "service/store/job_record.h"

// Job progress summed over a job's stored files.
struct StoredProgress {
  std::int64_t files = 0;
  std::int64_t files_transferred = 0;
  std::int64_t files_of_unknown_size = 0;
  UINT64 bytes_total = 0;  // over the files of known size
  UINT64 bytes_filled = 0;

  bool operator==(const StoredProgress&) const = default;
};

// The same sums over files already read: what LoadProgress gives for a job of these files.
inline StoredProgress ProgressOfFiles(const std::vector<FileRecord>& files) {
  StoredProgress progress;
  for (const FileRecord& file : files) {
    ++progress.files;
    if (file.transferred) ++progress.files_transferred;
    if (file.bytes_total == BG_SIZE_UNKNOWN) {
      ++progress.files_of_unknown_size;
    } else {
      progress.bytes_total += file.bytes_total;
    }
    progress.bytes_filled += file.filled;
  }
  return progress;
}

// A job's place in the listing of the queue: oldest first, by creation time, then by id.
struct ListingKey {
  std::uint64_t creation_time = 0;
  GUID id = GUID_NULL;
};

// The events of a job that its notify command line may be run for (notify flags).
enum class NotifyEvent : std::int64_t { kTransferred = 1, kError = 2 };

// A notify command line that is due: job `job` reached `event`, which its flags ask its
// program for, and no process has taken it to run the program yet.
struct DueCommand {
  GUID job = GUID_NULL;
  NotifyEvent event = NotifyEvent::kTransferred;
};

class JobStore {
 public:
  virtual ~JobStore() = default;

  // The file the jobs are kept in (UTF-8), for texts that name it.
  virtual const std::string& path() const = 0;

  // Runs `work` as one write transaction, which excludes the writers of every other process
  // for its length (they wait up to the busy timeout). Commits when `work` succeeds and rolls
  // back otherwise; returns `work`'s result, or the store's failure to begin or commit.
  // A Write inside `work` joins the outer transaction.
  virtual HRESULT Write(const std::function<HRESULT()>& work) = 0;
  // The same, and the commit is on disk when it returns, so that a power cut right after
  // cannot take it back: for the moves that create, resume and end a job or name its files.
  // A durable Write inside a plain one makes the outer commit durable.
  virtual HRESULT WriteDurably(const std::function<HRESULT()>& work) = 0;
  // Runs `work`, which only reads, as one read transaction: what it reads is of one moment,
  // and its reads take the store's locks once rather than each. Inside a Write it joins the
  // write's transaction; `work` may not Write.
  virtual HRESULT ReadTogether(const std::function<HRESULT()>& work) = 0;

  // Adds a job; its files are added with InsertFile.
  virtual HRESULT InsertJob(const JobRecord& record) = 0;
  // Replaces every column of an existing job. BG_E_NOT_FOUND when it is not stored.
  virtual HRESULT UpdateJob(const JobRecord& record) = 0;
  // BG_E_NOT_FOUND when the job is not stored (never was, or was purged).
  virtual HRESULT LoadJob(const GUID& id, JobRecord* record) = 0;
  // The stored jobs among `ids` (no id twice), in no particular order; an id that is not
  // stored is left out. A few queries for many ids, not one per id.
  virtual HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) = 0;
  // The ids of the jobs that are not in a final state, oldest first, at most `limit` of them,
  // in one query.
  virtual HRESULT LoadListedJobIds(std::int64_t limit, std::vector<GUID>* ids) = 0;
  // The place of the newest job that is not final; *found false when there is none.
  virtual HRESULT LoadNewestListedKey(ListingKey* key, bool* found) = 0;
  // A page of the listing: up to `limit` jobs after `after` (from the first when null) and up
  // to `last`, in the listing's order, that are not final or ended at `ended_since` (a
  // FILETIME) or later (a final job is never modified after its end). With them, in `files`
  // (one entry per record), the files of each job of at most `most_files` files in index
  // order; none for a job of more, or one whose rows the page could not hold whole (a store
  // whose file counts are wrong). One query, of a few index steps per job, however long the
  // queue is.
  virtual HRESULT LoadListingPage(const ListingKey* after, const ListingKey& last,
                                  std::uint64_t ended_since, std::int64_t limit,
                                  std::int64_t most_files, std::vector<JobRecord>* records,
                                  std::vector<std::optional<std::vector<FileRecord>>>* files) = 0;
  // The jobs that `transferrer` claimed and that are not final, in one query.
  virtual HRESULT LoadJobsClaimedBy(const ProcessIdentity& transferrer,
                                    std::vector<JobRecord>* records) = 0;
  // The transferrers of the resumed jobs (QUEUED, CONNECTING, TRANSFERRING, TRANSIENT_ERROR),
  // each once, in no particular order: an empty identity among them when some resumed job is
  // nobody's, none at all when no job is resumed. One query, of a few index steps per
  // transferrer and none per job, so that a look for work to take over costs little however
  // long the queue is.
  virtual HRESULT LoadResumedTransferrers(std::vector<ProcessIdentity>* transferrers) = 0;
  // The resumed jobs that `transferrer`, one that LoadResumedTransferrers gave, claimed
  // (nobody, for an empty identity), in one query.
  virtual HRESULT LoadResumedJobsOf(const ProcessIdentity& transferrer,
                                    std::vector<JobRecord>* records) = 0;
  // The number of jobs that are not in a final state.
  virtual HRESULT CountListedJobs(std::int64_t* count) = 0;
  // Removes final jobs (and their files) last modified before `modified_before`.
  virtual HRESULT PurgeFinalJobs(std::uint64_t modified_before) = 0;

  virtual HRESULT InsertFile(const GUID& job, const FileRecord& file) = 0;
  virtual HRESULT UpdateFile(const GUID& job, const FileRecord& file) = 0;
  // Writes only what the file's transfer owns: its temporary file, size, filled bytes,
  // validator and whether it is transferred. The rest (the names a client may change, whether
  // Complete delivered it) stays as stored. BG_E_NOT_FOUND when the file is not stored.
  virtual HRESULT UpdateFileTransfer(const GUID& job, const FileRecord& file) = 0;
  // A job's files in index order.
  virtual HRESULT LoadFiles(const GUID& job, std::vector<FileRecord>* files) = 0;
  virtual HRESULT LoadFile(const GUID& job, std::int64_t index, FileRecord* file) = 0;
  virtual HRESULT LoadProgress(const GUID& job, StoredProgress* progress) = 0;

  // The due notify command lines: one per job, the latest event's (the row of an earlier
  // event that nobody took is replaced). A store opened only for reading has none.
  virtual HRESULT AddDueCommand(const GUID& job, NotifyEvent event) = 0;
  virtual HRESULT LoadDueCommands(std::vector<DueCommand>* due) = 0;
  // *removed says whether the job had a due command: inside a write transaction, the one
  // process that removes it is the one that runs it.
  virtual HRESULT RemoveDueCommand(const GUID& job, bool* removed) = 0;

  // Copies what the write-ahead log holds into the store's file as far as readers allow, so
  // that the next writes reuse the log's room: on a full file system a small write may go in
  // then. Never waits for other processes.
  virtual HRESULT Checkpoint() = 0;

  // True when another store (another process) committed a change since the last call.
  virtual HRESULT CheckForeignChanges(bool* changed) = 0;
};
