// The service inside one process: the user's job store, the jobs' state machine, and the
// service thread that transfers the jobs this process resumed.
//
// Threads: every method may be called from any thread; the store is used under one lock.
// The COM objects (manager, jobs, files, enumerators, errors) are handles onto it and hold it
// by shared_ptr; the service thread holds none, so the service is never destroyed there. The
// user's service lives until the process ends (see ForCurrentUser).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/job_record.h"
#include "service/store/job_store.h"

class Notifier;
class Scheduler;

struct ServiceLimits {
  std::int64_t jobs_per_user = 100'000;
  std::int64_t files_per_job = 10'000;
};

// A remote name as a client gave it, checked (remote_url.h), in UTF-8.
struct CheckedRemoteName {
  // What the store holds and texts show: the name exactly as given, or parsed and rebuilt
  // without its user name and password when it has them (remote_url.h).
  std::string shown;
  // As given, credentials included: kept in the memory of this process only.
  std::string full;
};

// A file for AddFile, checked and resolved (remote_url.h, local_name.h) but not yet stored.
struct NewFile {
  CheckedRemoteName remote;
  std::string local_name;  // absolute, UTF-8
};

// Checks a remote name as a client gave it (remote_url.h) and fills *remote. E_INVALIDARG too
// for a name with a lone surrogate, which no UTF-8 URL can carry unchanged. On failure
// *remote is left as it was and the reason is noted for this thread (refusal_note.h).
HRESULT CheckRemoteName(std::u16string_view remote_name, CheckedRemoteName* remote);

// What a job's files show to a reader in this process: the store's rows, with the live
// progress of a file that this process is transferring.
struct FileProgressOverlay {
  std::int64_t index = -1;
  UINT64 stored_total = BG_SIZE_UNKNOWN;
  UINT64 stored_filled = 0;
  UINT64 live_total = BG_SIZE_UNKNOWN;
  UINT64 live_filled = 0;
};

class TransferService : public std::enable_shared_from_this<TransferService> {
 public:
  // The service of the calling user's store (store_directory.h), opened on first use and kept
  // until the process ends: at exit, before the static objects that were there when it
  // started are destroyed, its service thread is stopped and joined (Shutdown), whoever still
  // holds it. Fails with the failure of the store or its folder (store_errors.h,
  // store_directory.h); *failure then says in words (UTF-8) what failed and names the store's
  // file or folder, for the text after the code's. Empty on success.
  static HRESULT ForCurrentUser(std::shared_ptr<TransferService>* service, std::string* failure);

  // A service over `store`, with its own service thread. For the user's store use
  // ForCurrentUser; tests build their own.
  static std::shared_ptr<TransferService> Create(std::unique_ptr<JobStore> store,
                                                 ServiceLimits limits);

  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Stops the service thread and joins it: transfers in flight stop where they are, their
  // progress saved. Idempotent; not on the service thread.
  void Shutdown();

  // ---- Jobs ----
  // A new SUSPENDED download job owned by the calling user. BG_E_TOO_MANY_JOBS_PER_USER at
  // the limit.
  HRESULT CreateJob(const std::u16string& display_name, BG_JOB_TYPE type, JobRecord* record);
  // The ids of the jobs that are not final, oldest first, in one query: at most the per-user
  // limit's worth, so that a store filled past the limit by something other than this
  // service costs no more than a full queue.
  HRESULT ListJobs(std::vector<GUID>* ids);
  // The stored job; BG_E_NOT_FOUND when it is not (or no longer) stored.
  HRESULT LoadJob(const GUID& id, JobRecord* record);
  // The stored jobs among `ids`, in no particular order; those not stored are left out.
  HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records);

  // The state a reader sees: a job that a dead process was transferring reads QUEUED.
  BG_JOB_STATE VisibleState(const JobRecord& record) const;

  // Counts up whenever a job may have changed, in this process or another; readers reload
  // what they cached at an older value.
  std::uint64_t Generation();

  // Changes a job's properties in one transaction: `change` sees the stored record and may
  // refuse with a failure. BG_E_INVALID_STATE for final jobs. Stamps the modification time
  // and raises a modification event. On success *after (when given) is the stored result.
  HRESULT ModifyJob(const GUID& id, const std::function<HRESULT(JobRecord*)>& change,
                    JobRecord* after = nullptr);

  // Adds the files in one transaction, all or none. BG_E_INVALID_STATE for final jobs,
  // BG_E_TOO_MANY_FILES_IN_JOB past the limit.
  HRESULT AddFiles(const GUID& id, const std::vector<NewFile>& files);

  // The state machine's moves; each returns what its method returns.
  HRESULT Resume(const GUID& id);
  HRESULT Suspend(const GUID& id);
  HRESULT Cancel(const GUID& id);
  HRESULT Complete(const GUID& id);

  // ---- Files ----
  HRESULT LoadFiles(const GUID& id, std::vector<FileRecord>* files);
  HRESULT LoadFile(const GUID& id, std::int64_t index, FileRecord* file);
  HRESULT GetProgress(const GUID& id, BG_JOB_PROGRESS* progress);
  // Points files at new URLs (SetRemoteName, ReplaceRemotePrefix) in one write, all or none:
  // each change pairs a file's index with its new name. BG_E_INVALID_STATE for final jobs;
  // no changes, no write.
  HRESULT SetRemoteNames(const GUID& id,
                         const std::vector<std::pair<std::int64_t, CheckedRemoteName>>& changes);

  // The URL to transfer a file from, UTF-8: the full URL given in this process, else the
  // stored one.
  std::string TransferUrl(const GUID& id, const FileRecord& file);

  // ---- Used by the service thread ----
  // One write transaction on the store; bumps the generation when it commits.
  HRESULT Write(const std::function<HRESULT(JobStore*)>& work);
  // A read on the store under its lock.
  HRESULT Read(const std::function<HRESULT(JobStore*)>& work);

  // The store's file, for texts that name it (store_errors.h).
  const std::string& store_path() const { return store_path_; }

  Notifier& notifier() { return *notifier_; }
  Scheduler& scheduler() { return *scheduler_; }
  const ServiceLimits& limits() const { return limits_; }

 private:
  TransferService(std::unique_ptr<JobStore> store, ServiceLimits limits);

  HRESULT ModifyJobInStore(const GUID& id,
                           const std::function<HRESULT(JobRecord*, JobStore*)>& change,
                           JobRecord* after = nullptr);
  void RememberFullUrl(const GUID& id, std::int64_t index, const CheckedRemoteName& remote);
  void ForgetFullUrls(const GUID& id);
  // After Cancel or Complete: the job's notifications end and the service thread lets go.
  void Finished(const GUID& id);

  const ServiceLimits limits_;
  const std::string store_path_;
  std::mutex store_mutex_;
  std::unique_ptr<JobStore> store_;      // guarded by store_mutex_
  std::int64_t last_foreign_check_ = 0;  // guarded by store_mutex_
  std::atomic<std::uint64_t> generation_{1};

  std::mutex urls_mutex_;
  // Full URLs (with credentials) by job and file index, never stored.
  std::map<GUID, std::map<std::int64_t, std::string>, GuidLess> full_urls_;

  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Scheduler> scheduler_;
};
