#include "service/jobs/transfer_service.h"

#include <pwd.h>
#include <unistd.h>

#include <random>
#include <utility>

#include "service/store/clocks.h"
#include "service/transfer/file_transfer_engine.h"
#include "service/notify/notifier.h"
#include "service/store/process_identity.h"
#include "service/names/refusal_note.h"
#include "service/names/remote_url.h"
#include "service/scheduling/scheduler.h"
#include "service/store/sqlite_job_store.h"
#include "service/store/store_directory.h"
#include "service/store/transfer_environment.h"
#include "service/transfer/temporary_file.h"
#include "service/transfer/transfer_engines.h"
#include "service/text/wide_text.h"

namespace {

// How stale a reader's view of other processes' changes may be.
constexpr std::int64_t kForeignCheckInterval = 20 * kNanosecondsPerMillisecond;
// Final jobs stay readable (through objects still held) this long before they are purged.
constexpr std::uint64_t kTombstoneLifetime = 24ULL * 3600 * 10'000'000;

GUID NewJobId() {
  std::random_device random;
  GUID id;
  id.Data1 = random();
  id.Data2 = static_cast<std::uint16_t>(random());
  id.Data3 = static_cast<std::uint16_t>((random() & 0x0FFF) | 0x4000);  // version 4
  for (auto& byte : id.Data4) byte = static_cast<std::uint8_t>(random());
  id.Data4[0] = static_cast<std::uint8_t>((id.Data4[0] & 0x3F) | 0x80);  // variant 1
  return id;
}

std::u16string OwnerName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return Utf8ToUtf16(found->pw_name);
  }
  return Utf8ToUtf16(std::to_string(geteuid()));
}

// The services of this process's stores, kept until the process ends. At exit each service
// thread is stopped and joined here, whoever still holds the service (objects a client never
// released, say): no service thread may run on while the process takes itself apart.
struct ServiceRegistry {
  ~ServiceRegistry() {
    for (auto& [path, service] : services) service->Shutdown();
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TransferService>> services;
};

}  // namespace

HRESULT CheckRemoteName(std::u16string_view remote_name, NewFile* file) {
  ClearRefusalNote();
  std::string url;
  if (!Utf16ToUtf8Exactly(remote_name, &url)) {
    NoteRefusal(E_INVALIDARG,
                u"The URL was refused: it holds a lone UTF-16 surrogate, which has no UTF-8 form, "
                u"so the URL cannot be used unchanged.");
    return E_INVALIDARG;
  }
  RemoteUrl parsed;
  std::string why;
  if (HRESULT hr = ParseRemoteUrl(url, &parsed, &why); FAILED(hr)) {
    if (!why.empty()) NoteRefusal(hr, u"The URL was refused: " + Utf8ToUtf16(why) + u".");
    return hr;
  }
  // Without credentials the name stays exactly as given.
  file->remote_name = parsed.shown == url ? std::u16string(remote_name) : Utf8ToUtf16(parsed.shown);
  file->full_url = std::move(url);
  return S_OK;
}

HRESULT TransferService::ForCurrentUser(std::shared_ptr<TransferService>* service,
                                        std::string* failure) {
  service->reset();
  std::string store_file;
  if (HRESULT hr = PrepareStoreDirectory(&store_file, failure); FAILED(hr)) return hr;
  // One service per store for the life of the process. Made on first use, so destroyed at
  // exit before every static object that was there when the first service started.
  static ServiceRegistry registry;
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.services.find(store_file);
  if (found != registry.services.end()) {
    *service = found->second;
    return S_OK;
  }
  std::unique_ptr<JobStore> store;
  HRESULT hr = OpenSqliteJobStore(store_file, &store);
  if (SUCCEEDED(hr)) hr = store->PurgeFinalJobs(FileTimeNow() - kTombstoneLifetime);
  if (FAILED(hr)) {
    *failure = "The store is the file " + store_file + ".";
    return hr;
  }
  *service = Create(std::move(store), ServiceLimits());
  registry.services.emplace(store_file, *service);
  return S_OK;
}

std::shared_ptr<TransferService> TransferService::Create(std::unique_ptr<JobStore> store,
                                                         ServiceLimits limits) {
  std::shared_ptr<TransferService> service(new TransferService(std::move(store), limits));
  service->scheduler_->Start();
  return service;
}

TransferService::TransferService(std::unique_ptr<JobStore> store, ServiceLimits limits)
    : limits_(limits),
      store_path_(store->path()),
      store_(std::move(store)),
      notifier_(std::make_unique<Notifier>(this)),
      scheduler_(std::make_unique<Scheduler>(this, MakeTransferEngines())) {}

TransferService::~TransferService() { Shutdown(); }

void TransferService::Shutdown() { scheduler_->Stop(); }

HRESULT TransferService::Write(const std::function<HRESULT(JobStore*)>& work) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    hr = store_->Write([&] { return work(store_.get()); });
  }
  // Counted even for a rollback: cheaper than telling which writes reached the store.
  generation_.fetch_add(1);
  return hr;
}

HRESULT TransferService::Read(const std::function<HRESULT(JobStore*)>& work) {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return work(store_.get());
}

std::uint64_t TransferService::Generation() {
  std::int64_t now = MonotonicNanoseconds();
  std::lock_guard<std::mutex> lock(store_mutex_);
  if (now - last_foreign_check_ >= kForeignCheckInterval) {
    last_foreign_check_ = now;
    bool changed = false;
    if (FAILED(store_->CheckForeignChanges(&changed)) || changed) generation_.fetch_add(1);
  }
  return generation_.load();
}

BG_JOB_STATE TransferService::VisibleState(const JobRecord& record) const {
  return VisibleJobState(record);
}

HRESULT TransferService::CreateJob(const std::u16string& display_name, BG_JOB_TYPE type,
                                   JobRecord* record) {
  *record = JobRecord();
  JobRecord job;
  job.id = NewJobId();
  job.type = type;
  job.display_name = display_name;
  job.owner = OwnerName();
  job.creation_time = job.modification_time = FileTimeNow();
  HRESULT hr = Write([&](JobStore* store) {
    std::int64_t listed = 0;
    if (HRESULT count = store->CountListedJobs(&listed); FAILED(count)) return count;
    if (listed >= limits_.jobs_per_user) return BG_E_TOO_MANY_JOBS_PER_USER;
    return store->InsertJob(job);
  });
  if (SUCCEEDED(hr)) *record = job;
  return hr;
}

HRESULT TransferService::ListJobs(std::vector<GUID>* ids) {
  return Read([&](JobStore* store) { return store->LoadListedJobIds(limits_.jobs_per_user, ids); });
}

HRESULT TransferService::LoadJob(const GUID& id, JobRecord* record) {
  return Read([&](JobStore* store) { return store->LoadJob(id, record); });
}

HRESULT TransferService::LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) {
  return Read([&](JobStore* store) { return store->LoadJobs(ids, records); });
}

HRESULT TransferService::ModifyJob(const GUID& id, const std::function<HRESULT(JobRecord*)>& change,
                                   JobRecord* after) {
  return ModifyJobInStore(
      id, [&](JobRecord* job, JobStore*) { return change(job); }, after);
}

HRESULT TransferService::ModifyJobInStore(
    const GUID& id, const std::function<HRESULT(JobRecord*, JobStore*)>& change, JobRecord* after) {
  JobRecord job;
  HRESULT hr = Write([&](JobStore* store) {
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    if (HRESULT changed = change(&job, store); FAILED(changed)) return changed;
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  notifier_->JobModified(job);
  if (after != nullptr) *after = job;
  return hr;
}

HRESULT TransferService::AddFiles(const GUID& id, const std::vector<NewFile>& files) {
  std::int64_t first_index = 0;
  HRESULT hr = ModifyJobInStore(id, [&](JobRecord* job, JobStore* store) -> HRESULT {
    if (job->file_count + static_cast<std::int64_t>(files.size()) > limits_.files_per_job) {
      return BG_E_TOO_MANY_FILES_IN_JOB;
    }
    first_index = job->file_count;
    for (std::size_t i = 0; i < files.size(); ++i) {
      FileRecord file;
      file.index = first_index + static_cast<std::int64_t>(i);
      file.remote_name = files[i].remote_name;
      file.local_name = files[i].local_name;
      if (HRESULT insert = store->InsertFile(id, file); FAILED(insert)) return insert;
    }
    job->file_count += static_cast<std::int64_t>(files.size());
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  RememberFullUrls(id, first_index, files);
  return S_OK;
}

void TransferService::RememberFullUrls(const GUID& id, std::int64_t first_index,
                                       const std::vector<NewFile>& files) {
  std::lock_guard<std::mutex> lock(urls_mutex_);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::int64_t index = first_index + static_cast<std::int64_t>(i);
    if (files[i].full_url != Utf16ToUtf8(files[i].remote_name)) {
      full_urls_[id][index] = files[i].full_url;
    } else if (auto found = full_urls_.find(id); found != full_urls_.end()) {
      found->second.erase(index);
    }
  }
}

void TransferService::ForgetFullUrls(const GUID& id) {
  std::lock_guard<std::mutex> lock(urls_mutex_);
  full_urls_.erase(id);
}

std::string TransferService::TransferUrl(const GUID& id, const FileRecord& file) {
  {
    std::lock_guard<std::mutex> lock(urls_mutex_);
    if (auto job = full_urls_.find(id); job != full_urls_.end()) {
      if (auto url = job->second.find(file.index); url != job->second.end()) return url->second;
    }
  }
  return Utf16ToUtf8(file.remote_name);
}

HRESULT TransferService::Resume(const GUID& id) {
  bool claimed = false;
  JobRecord job;
  HRESULT hr = Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    if (job.file_count == 0) return BG_E_EMPTY;
    if (IsActiveState(job.state) && job.transferrer == CurrentProcess()) return S_OK;
    if (IsActiveState(job.state) && IsProcessAlive(job.transferrer)) return S_OK;
    if (job.state == BG_JOB_STATE_TRANSFERRED) {
      StoredProgress progress;
      if (HRESULT read = store->LoadProgress(id, &progress); FAILED(read)) return read;
      // Nothing new to transfer: the job stays as it is.
      if (progress.files_transferred == progress.files) return S_OK;
    }
    job.state = BG_JOB_STATE_QUEUED;
    job.transferrer = CurrentProcess();
    job.environment = CaptureTransferEnvironment(id);
    job.retry_at = 0;
    job.modification_time = FileTimeNow();
    claimed = true;
    return store->UpdateJob(job);
  });
  if (FAILED(hr) || !claimed) return hr;
  scheduler_->Wake();
  notifier_->JobModified(job);
  return hr;
}

HRESULT TransferService::Suspend(const GUID& id) {
  JobRecord job;
  HRESULT hr = Write([&](JobStore* store) -> HRESULT {
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state) || job.state == BG_JOB_STATE_TRANSFERRED) {
      return BG_E_INVALID_STATE;
    }
    if (job.state == BG_JOB_STATE_SUSPENDED) return S_FALSE;
    job.state = BG_JOB_STATE_SUSPENDED;
    job.transferrer = ProcessIdentity();
    job.retry_at = 0;
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) return S_OK;
  scheduler_->Wake();
  notifier_->JobModified(job);
  return S_OK;
}

HRESULT TransferService::Cancel(const GUID& id) {
  bool undeleted = false;
  HRESULT hr = Write([&](JobStore* store) -> HRESULT {
    JobRecord job;
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    std::vector<FileRecord> files;
    if (HRESULT read = store->LoadFiles(id, &files); FAILED(read)) return read;
    for (FileRecord& file : files) {
      if (file.temporary_name.empty()) continue;
      if (FAILED(RemoveTemporaryFile(file.temporary_name, Utf16ToUtf8(file.local_name)))) {
        undeleted = true;
        continue;
      }
      file.temporary_name.clear();
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    job.state = BG_JOB_STATE_CANCELLED;
    job.transferrer = ProcessIdentity();
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  Finished(id);
  return undeleted ? BG_S_UNABLE_TO_DELETE_FILES : S_OK;
}

HRESULT TransferService::Complete(const GUID& id) {
  HRESULT result = S_OK;
  HRESULT hr = Write([&](JobStore* store) -> HRESULT {
    JobRecord job;
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    if (job.type != BG_JOB_TYPE_DOWNLOAD && job.state != BG_JOB_STATE_TRANSFERRED) {
      return BG_E_INVALID_STATE;
    }
    std::vector<FileRecord> files;
    if (HRESULT read = store->LoadFiles(id, &files); FAILED(read)) return read;
    bool partial = false;
    bool undeleted = false;
    for (FileRecord& file : files) {
      if (file.completed) continue;
      if (file.transferred) {
        HRESULT delivered = DeliverTemporaryFile(
            file.temporary_name, Utf16ToUtf8(file.local_name),
            CopyPermissionLimit(Utf16ToUtf8(file.remote_name), file.validator));
        if (FAILED(delivered)) {
          // The files delivered so far stay delivered (and say so); the job stays as it is
          // so that the caller can fix the cause and call Complete again.
          result = delivered;
          return S_OK;
        }
        file.completed = true;
      } else {
        partial = true;
        if (FAILED(RemoveTemporaryFile(file.temporary_name, Utf16ToUtf8(file.local_name)))) {
          undeleted = true;
        }
      }
      file.temporary_name.clear();
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    job.state = BG_JOB_STATE_ACKNOWLEDGED;
    job.transferrer = ProcessIdentity();
    job.modification_time = FileTimeNow();
    result = partial ? BG_S_PARTIAL_COMPLETE : undeleted ? BG_S_UNABLE_TO_DELETE_FILES : S_OK;
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  if (SUCCEEDED(result)) Finished(id);
  return result;
}

void TransferService::Finished(const GUID& id) {
  ForgetFullUrls(id);
  ForgetTransferEnvironment(id);
  notifier_->Unregister(id);
  scheduler_->Wake();
}

HRESULT TransferService::LoadFiles(const GUID& id, std::vector<FileRecord>* files) {
  HRESULT hr = Read([&](JobStore* store) { return store->LoadFiles(id, files); });
  if (FAILED(hr)) return hr;
  FileProgressOverlay overlay;
  if (scheduler_->Overlay(id, &overlay) && overlay.index >= 0 &&
      overlay.index < static_cast<std::int64_t>(files->size())) {
    FileRecord& file = (*files)[overlay.index];
    file.bytes_total = overlay.live_total;
    file.filled = overlay.live_filled;
  }
  return S_OK;
}

HRESULT TransferService::LoadFile(const GUID& id, std::int64_t index, FileRecord* file) {
  HRESULT hr = Read([&](JobStore* store) { return store->LoadFile(id, index, file); });
  if (FAILED(hr)) return hr;
  FileProgressOverlay overlay;
  if (scheduler_->Overlay(id, &overlay) && overlay.index == index) {
    file->bytes_total = overlay.live_total;
    file->filled = overlay.live_filled;
  }
  return S_OK;
}

HRESULT TransferService::GetProgress(const GUID& id, BG_JOB_PROGRESS* progress) {
  StoredProgress stored;
  HRESULT hr = Read([&](JobStore* store) { return store->LoadProgress(id, &stored); });
  if (FAILED(hr)) return hr;
  FileProgressOverlay overlay;
  if (scheduler_->Overlay(id, &overlay)) {
    // The overlay replaces the stored values of the one file in flight.
    stored.bytes_filled += overlay.live_filled - overlay.stored_filled;
    if (overlay.stored_total == BG_SIZE_UNKNOWN) {
      --stored.files_of_unknown_size;
    } else {
      stored.bytes_total -= overlay.stored_total;
    }
    if (overlay.live_total == BG_SIZE_UNKNOWN) {
      ++stored.files_of_unknown_size;
    } else {
      stored.bytes_total += overlay.live_total;
    }
  }
  progress->BytesTotal = stored.files_of_unknown_size > 0 ? BG_SIZE_UNKNOWN : stored.bytes_total;
  progress->BytesTransferred = stored.bytes_filled;
  progress->FilesTotal = static_cast<ULONG>(stored.files);
  progress->FilesTransferred = static_cast<ULONG>(stored.files_transferred);
  return S_OK;
}

HRESULT TransferService::SetRemoteNames(
    const GUID& id, const std::vector<std::pair<std::int64_t, NewFile>>& changes) {
  if (changes.empty()) return S_OK;
  HRESULT hr = ModifyJobInStore(id, [&](JobRecord*, JobStore* store) -> HRESULT {
    for (const auto& [index, remote] : changes) {
      FileRecord file;
      if (HRESULT load = store->LoadFile(id, index, &file); FAILED(load)) return load;
      file.remote_name = remote.remote_name;
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  for (const auto& [index, remote] : changes) RememberFullUrls(id, index, {remote});
  return S_OK;
}
