// The service inside one process, as its clients' objects see it: the user's job store, the
// jobs' properties and state machine (job_state_machine.h), the notifications, and the
// transfers of the jobs this process transfers, behind the Transfers seam (transfers.h).
//
// With a background service (background_service.h) a resumed job is handed to the user's
// service process, and transferred here only when that cannot run (the fallback); without
// one, this process transfers what it resumes.
//
// Threads: every method may be called from any thread; the store is used under one lock.
// The COM objects (manager, jobs, files, enumerators, errors) are handles onto it and hold it
// by shared_ptr; the transfers hold none, so the service is never destroyed on their thread.
// The user's service lives until the process ends (user_service.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/jobs/background_service.h"
#include "service/jobs/credential_book.h"
#include "service/jobs/job_state_machine.h"
#include "service/jobs/job_watch.h"
#include "service/jobs/locked_job_store.h"
#include "service/jobs/service_limits.h"
#include "service/jobs/transfers.h"
#include "service/notify/notifier.h"
#include "service/store/job_record.h"
#include "service/store/job_store.h"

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

// A listing of the queue as it stood when it began (EnumJobs): the jobs that were not final
// then, oldest first, at most the per-user limit's worth, so that a store filled past the limit
// by something other than this service costs no more than a full queue.
struct JobListing {
  std::int64_t count = 0;  // the jobs in it
  ListingKey last;         // the newest of them; none is after it
  // When it began (FILETIME): a job that ended since is still in it.
  std::uint64_t ended_since = 0;
};

class TransferService : public std::enable_shared_from_this<TransferService> {
 public:
  // A service over `store`; its notifications' objects are made by `objects`. It transfers
  // nothing until it is given its transfers (UseTransfers). For the user's store use
  // ServiceForCurrentUser (user_service.h), which puts every piece together.
  static std::shared_ptr<TransferService> Create(std::unique_ptr<JobStore> store,
                                                 ServiceLimits limits,
                                                 std::shared_ptr<EventObjects> objects);

  // Gives the service its transfers, which it keeps, starts when it first claims a job and
  // stops at Shutdown. Once, before the service is shared with another thread.
  void UseTransfers(std::unique_ptr<Transfers> transfers);
  // Hands resumed jobs to `background` from now on. Once, before the service is shared.
  void UseBackgroundService(std::unique_ptr<BackgroundService> background);

  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // Stops the transfers and waits for them: transfers in flight stop where they are, their
  // progress saved. Idempotent; not on a thread of the transfers.
  void Shutdown();

  // ---- Jobs ----
  // A new SUSPENDED download job owned by the calling user. BG_E_TOO_MANY_JOBS_PER_USER at
  // the limit.
  HRESULT CreateJob(const std::u16string& display_name, BG_JOB_TYPE type, JobRecord* record);
  // Begins a listing of the queue, in a few steps of the store however long the queue is.
  HRESULT BeginListing(JobListing* listing);
  // The next page of `listing`: up to `limit` of its jobs after `after` (from the first when
  // null) that are still stored, oldest first, in one read of the store, and the files as
  // stored (without the live progress) of those of at most `most_files` files, as
  // JobStore::LoadListingPage gives them. The caller stops after listing.count jobs.
  HRESULT LoadListingPage(const JobListing& listing, const ListingKey* after, std::int64_t limit,
                          std::int64_t most_files, std::vector<JobRecord>* records,
                          std::vector<std::optional<std::vector<FileRecord>>>* files);
  // The stored job; BG_E_NOT_FOUND when it is not (or no longer) stored.
  HRESULT LoadJob(const GUID& id, JobRecord* record);
  // The stored jobs among `ids`, in no particular order; those not stored are left out.
  HRESULT LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records);

  // The state a reader sees: a job that a dead process was transferring reads QUEUED. A job
  // that this process handed to the service process and that nobody transfers now (the
  // service was killed) is handed over again, at most once a second: the service restarts
  // and goes on with it, or this process takes it. A job's end (TRANSFERRED, ERROR) reaches
  // its callback here before the caller sees it (TellEndBeforeItIsSeen).
  BG_JOB_STATE VisibleState(const JobRecord& record);

  // Counts up whenever a job may have changed, in this process or another; readers reload
  // what they cached at an older value.
  std::uint64_t Generation() { return store_.Generation(); }

  // Changes a job's properties in one transaction: `change` sees the stored record and may
  // refuse with a failure. BG_E_INVALID_STATE for final jobs. Stamps the modification time
  // and raises a modification event. On success *after (when given) is the stored result.
  HRESULT ModifyJob(const GUID& id, const std::function<HRESULT(JobRecord*)>& change,
                    JobRecord* after = nullptr);

  // Adds the files in one transaction, all or none. BG_E_INVALID_STATE for final jobs,
  // BG_E_TOO_MANY_FILES_IN_JOB past the limit.
  HRESULT AddFiles(const GUID& id, const std::vector<NewFile>& files);

  // The client's moves of the state machine (job_state_machine.h); each returns what its
  // method returns.
  HRESULT Resume(const GUID& id);
  HRESULT Suspend(const GUID& id);

  // Takes every resumed job that nobody transfers (its process gone, or none) and transfers
  // it here: what the service process does at start and whenever the store changes. *resumed
  // says whether any job is resumed, whoever transfers it.
  // *taken gets the ids of the jobs taken.
  HRESULT TakeOverResumed(std::vector<GUID>* taken, bool* resumed);
  // To the transfers (Transfers::NetworkChanged).
  void NetworkChanged(bool connected);
  HRESULT Cancel(const GUID& id);
  HRESULT Complete(const GUID& id);

  // Runs the notify command lines that are due, through the transfers (transfers.h): what the
  // service process does at every look for work. True while a program started here runs.
  bool RunDueCommands();

  // ---- Logins that clients hand the service process ----
  // Keeps `url`, the URL with its login of file `index` of job `id`, from a client that holds
  // it: only when the job exists and has not ended, has that file, and `url` without its login
  // is the URL the store holds for it, and while the logins kept stay within the limit
  // (ServiceLimits::credential_bytes). S_OK when kept; else BG_E_NOT_FOUND (no such job or
  // file), BG_E_INVALID_STATE (the job ended), E_INVALIDARG (not that file's URL with a
  // login) or E_OUTOFMEMORY (the limit), with *why saying so in words that never quote it.
  HRESULT AcceptCredentials(const GUID& id, std::int64_t index, std::string_view url,
                            std::string* why);
  // The same for `value`, the whole value with its login of the proxy variable `name` that
  // the client resuming job `id` has (transfer_environment.h); E_INVALIDARG for a variable
  // that names no proxy or a value without a login. Whether it matches the job's stored
  // proxy is decided when a transfer starts, since the client hands it over before its
  // Resume stores the proxy.
  HRESULT AcceptProxyLogin(const GUID& id, std::string_view name, std::string_view value,
                           std::string* why);
  // Forgets the logins of the jobs that have ended or are gone, whichever process ended them:
  // what the service process does whenever the store changes.
  HRESULT ForgetEndedJobs();

  // ---- Files ----
  // With the live progress of the file in flight here, as the others below.
  HRESULT LoadFiles(const GUID& id, std::vector<FileRecord>* files);
  HRESULT LoadFile(const GUID& id, std::int64_t index, FileRecord* file);
  // The job's progress; from `stored` when given (sums over its files as stored, which a
  // caller read already), else from a read of the store.
  HRESULT GetProgress(const GUID& id, BG_JOB_PROGRESS* progress,
                      const StoredProgress* stored = nullptr);
  // Puts the live progress of job `id`'s file in flight here into files read from the store.
  void WithLiveProgress(const GUID& id, std::vector<FileRecord>* files) const;
  void WithLiveProgress(const GUID& id, FileRecord* file) const;
  // The same without a copy when no file of the job is in flight here.
  std::shared_ptr<const std::vector<FileRecord>> WithLiveProgress(
      const GUID& id, std::shared_ptr<const std::vector<FileRecord>> files) const;
  // Points files at new URLs (SetRemoteName, ReplaceRemotePrefix) in one write, all or none:
  // each change pairs a file's index with its new name. BG_E_INVALID_STATE for final jobs;
  // no changes, no write.
  HRESULT SetRemoteNames(const GUID& id,
                         const std::vector<std::pair<std::int64_t, CheckedRemoteName>>& changes);

  // ---- Its pieces, for the job objects and the transfers of this process ----
  LockedJobStore& store() { return store_; }
  JobStateMachine& moves() { return moves_; }
  CredentialBook& credentials() { return credentials_; }
  Notifier& notifier() { return notifier_; }
  JobWatch& watch() { return watch_; }
  const ServiceLimits& limits() const { return limits_; }

 private:
  TransferService(std::unique_ptr<JobStore> store, ServiceLimits limits,
                  std::shared_ptr<EventObjects> objects);

  HRESULT ModifyJobInStore(const GUID& id,
                           const std::function<HRESULT(JobRecord*, JobStore*)>& change,
                           JobRecord* after = nullptr);
  void RememberFullUrl(const GUID& id, std::int64_t index, const CheckedRemoteName& remote);
  // After Cancel or Complete: the job's notifications end and the transfers let go.
  void Finished(const GUID& id);
  // A job changed here: the transfers look at once.
  void Wake();
  // This process claimed a job: its transfers run from now on.
  void StartTransfersHere();
  // Hands resumed job `id` to the service process again, or, when that cannot run, claims it
  // here.
  void HandOver(const GUID& id);
  // The service process cannot take job `id` (`why`): this process transfers it.
  void TransferHere(const GUID& id, const std::string& why);
  // Gives the service process the logins of job `id`: the full URLs of its files and the
  // proxies with a login (`proxies`, by variable).
  HRESULT SendLogins(const GUID& id,
                     const std::vector<std::pair<std::string, std::string>>& proxies,
                     std::string* why);
  // Whether job `id` exists and has not ended, for what a client hands over; *why on failure.
  HRESULT CheckOpenJob(const GUID& id, JobRecord* job, std::string* why);
  // Whether `bytes` more logins fit within the limit; *why when not.
  HRESULT CheckLoginRoom(std::size_t bytes, std::string* why);
  // A caller is about to see the end of job `id` and may act on it at once (complete the job
  // and go). The watch looks at the job now, so that the callback here hears of the end, and
  // the calls waiting in the caller's apartment run before it returns, as a call out of the
  // apartment lets them in.
  void TellEndBeforeItIsSeen(const GUID& id);
  // The job is the service process's now; VisibleState looks after it.
  void NoteHanded(const GUID& id);
  // The live progress of job `id`'s file in flight; false when none is.
  bool Overlay(const GUID& id, FileProgressOverlay* overlay) const;

  const ServiceLimits limits_;
  LockedJobStore store_;
  CredentialBook credentials_;
  Notifier notifier_;
  JobStateMachine moves_;
  JobWatch watch_;
  std::unique_ptr<Transfers> transfers_;           // set once, before the service is shared
  std::unique_ptr<BackgroundService> background_;  // likewise; null: transfer here
  std::once_flag transfers_started_;

  std::mutex handed_mutex_;
  // The jobs handed to the service process, and when each was last handed over
  // (monotonic ns). Guarded by handed_mutex_.
  std::map<GUID, std::int64_t, GuidLess> handed_;
};
