#include "service/jobs/transfer_service.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "platform/com/apartment.h"
#include "service/names/refusal_note.h"
#include "service/names/remote_url.h"
#include "service/store/clocks.h"
#include "service/store/process_identity.h"
#include "service/store/transfer_environment.h"
#include "service/text/secret_text.h"
#include "service/text/wide_text.h"

namespace {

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

}  // namespace

HRESULT CheckRemoteName(std::u16string_view remote_name, CheckedRemoteName* remote) {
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
  remote->shown = std::move(parsed.shown);
  remote->full = std::move(url);
  return S_OK;
}

std::shared_ptr<TransferService> TransferService::Create(std::unique_ptr<JobStore> store,
                                                         ServiceLimits limits,
                                                         std::shared_ptr<EventObjects> objects) {
  return std::shared_ptr<TransferService>(
      new TransferService(std::move(store), limits, std::move(objects)));
}

TransferService::TransferService(std::unique_ptr<JobStore> store, ServiceLimits limits,
                                 std::shared_ptr<EventObjects> objects)
    : limits_(limits),
      store_(std::move(store)),
      notifier_(std::move(objects)),
      moves_(&store_, &notifier_, limits),
      watch_(&store_, &notifier_,
             [this](const GUID& id) { return transfers_ && transfers_->Transferring(id); }) {}

TransferService::~TransferService() { Shutdown(); }

void TransferService::UseTransfers(std::unique_ptr<Transfers> transfers) {
  transfers_ = std::move(transfers);
}

void TransferService::UseBackgroundService(std::unique_ptr<BackgroundService> background) {
  background_ = std::move(background);
}

bool TransferService::RunDueCommands() { return transfers_ && transfers_->RunDueCommands(); }

void TransferService::Shutdown() {
  // The watch first: it asks the transfers which jobs tell their own moves.
  watch_.Stop();
  if (transfers_) transfers_->Stop();
}

// A process that hands its jobs to the service process runs no service thread of its own
// until it has to transfer one itself.
void TransferService::StartTransfersHere() {
  std::call_once(transfers_started_, [&] {
    if (transfers_) transfers_->Start();
  });
}

bool TransferService::Overlay(const GUID& id, FileProgressOverlay* overlay) const {
  return transfers_ && transfers_->Overlay(id, overlay);
}

// A claim outlives a process that was killed: the row still says CONNECTING or TRANSFERRING.
// Readers see what is true instead, QUEUED, until a process takes the claim over.
BG_JOB_STATE TransferService::VisibleState(const JobRecord& record) {
  const BG_JOB_STATE state = VisibleJobState(record);
  if (state == BG_JOB_STATE_TRANSFERRED || state == BG_JOB_STATE_ERROR) {
    TellEndBeforeItIsSeen(record.id);
  }
  const bool waiting = IsActiveState(record.state) || record.state == BG_JOB_STATE_TRANSIENT_ERROR;
  if (waiting && record.transferrer == CurrentProcess()) {
    // Claimed for this process, by whichever way the claim came into the store: transferred
    // here.
    StartTransfersHere();
    return state;
  }
  if (!background_ || !waiting) return state;
  if (!record.transferrer.empty() && IsProcessAlive(record.transferrer)) return state;
  // Resumed here, handed to the service process, and nobody transfers it: that service is
  // gone (killed, say). The caller polls; its call starts the service again, at most once
  // a second however often it asks.
  constexpr std::int64_t kHandOverInterval = kNanosecondsPerSecond;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    auto found = handed_.find(record.id);
    if (found == handed_.end()) return state;
    const std::int64_t now = MonotonicNanoseconds();
    if (now - found->second < kHandOverInterval) return state;
    found->second = now;
  }
  HandOver(record.id);
  return state;
}

void TransferService::TellEndBeforeItIsSeen(const GUID& id) {
  // The watch looks within a few tens of milliseconds, and its calls run in the caller's next
  // wait; but a caller that was held up (stopped, say) while another process ended the job
  // polls before the watch's next look, and completes the job and ends without a wait.
  if (!notifier_.Watches(id)) return;
  watch_.LookNow(id);
  RunWaitingCalls();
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
  // Counted inside the transaction that inserts: two processes creating at the limit cannot
  // both pass.
  HRESULT hr = store_.WriteDurably([&](JobStore* store) {
    std::int64_t listed = 0;
    if (HRESULT count = store->CountListedJobs(&listed); FAILED(count)) return count;
    if (listed >= limits_.jobs_per_user) return BG_E_TOO_MANY_JOBS_PER_USER;
    return store->InsertJob(job);
  });
  if (SUCCEEDED(hr)) *record = job;
  return hr;
}

HRESULT TransferService::BeginListing(JobListing* listing) {
  *listing = JobListing();
  // Taken first: a job that ends as the listing begins stays in it.
  const std::uint64_t now = FileTimeNow();
  return store_.Read([&](JobStore* store) {
    return store->ReadTogether([&]() -> HRESULT {
      std::int64_t count = 0;
      if (HRESULT hr = store->CountListedJobs(&count); FAILED(hr)) return hr;
      bool found = false;
      if (HRESULT hr = store->LoadNewestListedKey(&listing->last, &found); FAILED(hr)) return hr;
      listing->count = found ? std::min<std::int64_t>(count, limits_.jobs_per_user) : 0;
      listing->ended_since = now;
      return S_OK;
    });
  });
}

HRESULT TransferService::LoadListingPage(
    const JobListing& listing, const ListingKey* after, std::int64_t limit, std::int64_t most_files,
    std::vector<JobRecord>* records, std::vector<std::optional<std::vector<FileRecord>>>* files) {
  return store_.Read([&](JobStore* store) {
    return store->LoadListingPage(after, listing.last, listing.ended_since, limit, most_files,
                                  records, files);
  });
}

HRESULT TransferService::LoadJob(const GUID& id, JobRecord* record) {
  return store_.Read([&](JobStore* store) { return store->LoadJob(id, record); });
}

HRESULT TransferService::LoadJobs(std::span<const GUID> ids, std::vector<JobRecord>* records) {
  return store_.Read([&](JobStore* store) { return store->LoadJobs(ids, records); });
}

HRESULT TransferService::ModifyJob(const GUID& id, const std::function<HRESULT(JobRecord*)>& change,
                                   JobRecord* after) {
  return ModifyJobInStore(
      id, [&](JobRecord* job, JobStore*) { return change(job); }, after);
}

// Every property change is one read-change-write transaction, so that a change made by
// another process in between is never overwritten with an older copy of the row.
HRESULT TransferService::ModifyJobInStore(
    const GUID& id, const std::function<HRESULT(JobRecord*, JobStore*)>& change, JobRecord* after) {
  JobRecord job;
  HRESULT hr = store_.Write([&](JobStore* store) {
    if (HRESULT load = store->LoadJob(id, &job); FAILED(load)) return load;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    if (HRESULT changed = change(&job, store); FAILED(changed)) return changed;
    job.modification_time = FileTimeNow();
    return store->UpdateJob(job);
  });
  if (FAILED(hr)) return hr;
  notifier_.JobModified(job);
  if (after != nullptr) *after = job;
  return hr;
}

HRESULT TransferService::AddFiles(const GUID& id, const std::vector<NewFile>& files) {
  std::int64_t first_index = 0;
  HRESULT hr = ModifyJobInStore(id, [&](JobRecord* job, JobStore* store) -> HRESULT {
    if (job->file_count + static_cast<std::int64_t>(files.size()) > limits_.files_per_job) {
      return BG_E_TOO_MANY_FILES_IN_JOB;
    }
    // The indexes follow the job's count as stored now, whatever another process added.
    first_index = job->file_count;
    job->file_count += static_cast<std::int64_t>(files.size());
    // Durable, as the job's creation is: a file added is one the next run can count on.
    return store->WriteDurably([&]() -> HRESULT {
      for (std::size_t i = 0; i < files.size(); ++i) {
        FileRecord file;
        file.index = first_index + static_cast<std::int64_t>(i);
        file.remote_name = Utf8ToUtf16(files[i].remote.shown);
        file.local_name = Utf8ToUtf16(files[i].local_name);
        if (HRESULT insert = store->InsertFile(id, file); FAILED(insert)) return insert;
      }
      return S_OK;
    });
  });
  if (FAILED(hr)) return hr;
  // Only after the commit: the indexes are final then.
  for (std::size_t i = 0; i < files.size(); ++i) {
    RememberFullUrl(id, first_index + static_cast<std::int64_t>(i), files[i].remote);
  }
  return S_OK;
}

void TransferService::RememberFullUrl(const GUID& id, std::int64_t index,
                                      const CheckedRemoteName& remote) {
  // Only a URL with a login differs from its stored form: the others need no keeping.
  if (remote.full != remote.shown) {
    credentials_.Remember(id, index, remote.full, remote.shown);
  } else {
    credentials_.ForgetFile(id, index);
  }
}

HRESULT TransferService::Resume(const GUID& id) {
  // The transfers look at once only when this process took the claim; a job that another
  // live process transfers goes on there.
  bool moved = false;
  if (!background_) {
    HRESULT hr = moves_.Resume(id, true, &moved);
    if (moved) {
      StartTransfersHere();
      Wake();
    }
    return hr;
  }
  // The credentials go before the job reads resumed: a service that takes it over at once
  // must have them. When they cannot go, the service cannot do the job as this process can.
  // The proxies' logins are those of this process's environment, which the Resume captures.
  std::string why;
  const HRESULT reached = SendLogins(id, ProxyLoginsInEnvironment(), &why);
  HRESULT hr = moves_.Resume(id, FAILED(reached), &moved);
  if (FAILED(hr)) return hr;
  if (FAILED(reached)) {
    if (moved) {
      background_->LogFallback(id, why);
      StartTransfersHere();
      Wake();
    }
    return hr;
  }
  if (!moved) {
    // Transferring already: here, or in a live process, which goes on with it.
    if (!transfers_ || !transfers_->Transferring(id)) NoteHanded(id);
    return hr;
  }
  if (HRESULT woken = background_->Wake(&why); FAILED(woken)) {
    TransferHere(id, why);
    return hr;
  }
  NoteHanded(id);
  return hr;
}

void TransferService::NoteHanded(const GUID& id) {
  std::lock_guard<std::mutex> lock(handed_mutex_);
  handed_[id] = MonotonicNanoseconds();
}

HRESULT TransferService::SendLogins(const GUID& id,
                                    const std::vector<std::pair<std::string, std::string>>& proxies,
                                    std::string* why) {
  why->clear();
  std::vector<std::pair<std::int64_t, std::string>> urls = credentials_.FullUrls(id);
  HRESULT hr = urls.empty() ? S_OK : background_->SendCredentials(id, urls, why);
  for (auto& [index, url] : urls) WipeString(&url);
  if (SUCCEEDED(hr) && !proxies.empty()) hr = background_->SendProxyLogins(id, proxies, why);
  return hr;
}

void TransferService::HandOver(const GUID& id) {
  std::string why;
  // The job keeps the proxies its Resume captured, with the logins this process remembers.
  std::vector<std::pair<std::string, std::string>> proxies = RememberedProxyLogins(id);
  HRESULT hr = SendLogins(id, proxies, &why);
  for (auto& [name, value] : proxies) WipeString(&value);
  if (SUCCEEDED(hr)) hr = background_->Wake(&why);
  if (FAILED(hr)) TransferHere(id, why);
}

// The job reads resumed and nobody's (or its process is gone): claimed here, unless the
// service process (or another) took it meanwhile.
void TransferService::TransferHere(const GUID& id, const std::string& why) {
  bool claimed = false;
  if (FAILED(moves_.TakeOver(id, &claimed)) || !claimed) return;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    handed_.erase(id);
  }
  background_->LogFallback(id, why);
  StartTransfersHere();
  Wake();
}

HRESULT TransferService::TakeOverResumed(std::vector<GUID>* taken, bool* resumed) {
  HRESULT hr = moves_.TakeOverAll(taken, resumed);
  if (SUCCEEDED(hr) && !taken->empty()) {
    StartTransfersHere();
    Wake();
  }
  return hr;
}

HRESULT TransferService::CheckOpenJob(const GUID& id, JobRecord* job, std::string* why) {
  HRESULT hr = LoadJob(id, job);
  if (hr == BG_E_NOT_FOUND) {
    *why = "no such job";
  } else if (FAILED(hr)) {
    *why = "the store could not be read";
  } else if (IsFinalState(job->state)) {
    *why = "the job has ended";
    hr = BG_E_INVALID_STATE;
  }
  return hr;
}

HRESULT TransferService::CheckLoginRoom(std::size_t bytes, std::string* why) {
  const std::size_t held = credentials_.HeldBytes() + RememberedProxyLoginBytes();
  if (held <= limits_.credential_bytes && bytes <= limits_.credential_bytes - held) return S_OK;
  *why = "the logins kept in memory reached their limit of " +
         std::to_string(limits_.credential_bytes) + " bytes";
  return E_OUTOFMEMORY;
}

HRESULT TransferService::AcceptCredentials(const GUID& id, std::int64_t index, std::string_view url,
                                           std::string* why) {
  why->clear();
  JobRecord job;
  if (HRESULT hr = CheckOpenJob(id, &job, why); FAILED(hr)) return hr;
  FileRecord file;
  if (HRESULT hr = LoadFile(id, index, &file); FAILED(hr)) {
    *why = hr == BG_E_NOT_FOUND ? "the job has no such file" : "the store could not be read";
    return hr;
  }
  RemoteUrl parsed;
  const HRESULT parsed_hr = ParseRemoteUrl(url, &parsed);
  const bool fits = SUCCEEDED(parsed_hr) && parsed.shown == Utf16ToUtf8(file.remote_name);
  WipeString(&parsed.requested);
  if (!fits) {
    *why = "the URL is not the file's";
    return E_INVALIDARG;
  }
  if (parsed.shown == url) {
    *why = "the URL has no login";
    return E_INVALIDARG;
  }
  if (HRESULT hr = CheckLoginRoom(url.size(), why); FAILED(hr)) return hr;
  credentials_.Remember(id, index, url, std::move(parsed.shown));
  return S_OK;
}

HRESULT TransferService::AcceptProxyLogin(const GUID& id, std::string_view name,
                                          std::string_view value, std::string* why) {
  why->clear();
  if (!IsProxyVariable(name)) {
    *why = "the variable names no proxy";
    return E_INVALIDARG;
  }
  if (!HasProxyLogin(value)) {
    *why = "the proxy has no login";
    return E_INVALIDARG;
  }
  JobRecord job;
  if (HRESULT hr = CheckOpenJob(id, &job, why); FAILED(hr)) return hr;
  if (HRESULT hr = CheckLoginRoom(value.size(), why); FAILED(hr)) return hr;
  RememberProxyLogin(id, name, value);
  return S_OK;
}

HRESULT TransferService::ForgetEndedJobs() {
  // A job with both kinds of login is asked for once: LoadJobs takes each id once.
  std::set<GUID, GuidLess> held;
  for (const GUID& id : credentials_.Jobs()) held.insert(id);
  for (const GUID& id : JobsWithProxyLogins()) held.insert(id);
  if (held.empty()) return S_OK;
  const std::vector<GUID> ids(held.begin(), held.end());
  std::vector<JobRecord> records;
  if (HRESULT hr = LoadJobs(ids, &records); FAILED(hr)) return hr;
  std::set<GUID, GuidLess> open;
  for (const JobRecord& record : records) {
    if (!IsFinalState(record.state)) open.insert(record.id);
  }
  for (const GUID& id : ids) {
    if (open.count(id) != 0) continue;
    credentials_.ForgetJob(id);
    ForgetTransferEnvironment(id);
  }
  return S_OK;
}

HRESULT TransferService::Suspend(const GUID& id) {
  // A job suspended already is no change: no wake, no event.
  HRESULT hr = moves_.Suspend(id);
  if (FAILED(hr)) return hr;
  if (hr == S_OK) Wake();
  return S_OK;
}

HRESULT TransferService::Cancel(const GUID& id) {
  HRESULT hr = moves_.Cancel(id);
  if (SUCCEEDED(hr)) Finished(id);
  return hr;
}

HRESULT TransferService::Complete(const GUID& id) {
  HRESULT hr = moves_.Complete(id);
  if (SUCCEEDED(hr)) Finished(id);
  return hr;
}

// The job ended: its credentials are dropped from memory and its callback released; the wake
// makes the transfers let go of its temporary file now rather than at the next poll.
void TransferService::Finished(const GUID& id) {
  credentials_.ForgetJob(id);
  ForgetTransferEnvironment(id);
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    handed_.erase(id);
  }
  notifier_.Unregister(id);
  Wake();
}

void TransferService::Wake() {
  if (transfers_) transfers_->Wake();
}

void TransferService::NetworkChanged(bool connected) {
  if (transfers_) transfers_->NetworkChanged(connected);
}

HRESULT TransferService::LoadFiles(const GUID& id, std::vector<FileRecord>* files) {
  HRESULT hr = store_.Read([&](JobStore* store) { return store->LoadFiles(id, files); });
  if (FAILED(hr)) return hr;
  WithLiveProgress(id, files);
  return S_OK;
}

HRESULT TransferService::LoadFile(const GUID& id, std::int64_t index, FileRecord* file) {
  HRESULT hr = store_.Read([&](JobStore* store) { return store->LoadFile(id, index, file); });
  if (FAILED(hr)) return hr;
  WithLiveProgress(id, file);
  return S_OK;
}

// The store has the file in flight as of its last checkpoint; readers here see its live
// bytes. Readers in other processes see the checkpoints only.
void TransferService::WithLiveProgress(const GUID& id, std::vector<FileRecord>* files) const {
  FileProgressOverlay overlay;
  if (Overlay(id, &overlay) && overlay.index >= 0 &&
      overlay.index < static_cast<std::int64_t>(files->size())) {
    FileRecord& file = (*files)[overlay.index];
    file.bytes_total = overlay.live_total;
    file.filled = overlay.live_filled;
  }
}

std::shared_ptr<const std::vector<FileRecord>> TransferService::WithLiveProgress(
    const GUID& id, std::shared_ptr<const std::vector<FileRecord>> files) const {
  FileProgressOverlay overlay;
  if (!Overlay(id, &overlay)) return files;
  auto live = std::make_shared<std::vector<FileRecord>>(*files);
  WithLiveProgress(id, live.get());
  return live;
}

void TransferService::WithLiveProgress(const GUID& id, FileRecord* file) const {
  FileProgressOverlay overlay;
  if (Overlay(id, &overlay) && overlay.index == file->index) {
    file->bytes_total = overlay.live_total;
    file->filled = overlay.live_filled;
  }
}

HRESULT TransferService::GetProgress(const GUID& id, BG_JOB_PROGRESS* progress,
                                     const StoredProgress* given) {
  StoredProgress stored;
  if (given != nullptr) {
    stored = *given;
  } else if (HRESULT hr =
                 store_.Read([&](JobStore* store) { return store->LoadProgress(id, &stored); });
             FAILED(hr)) {
    return hr;
  }
  FileProgressOverlay overlay;
  if (Overlay(id, &overlay)) {
    // The overlay replaces the stored values of the one file in flight. The sums come from
    // one query over the job's files, which is what makes GetProgress cheap on a large
    // job; the file is taken out of them and put back with its live values.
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
  // One file of unknown size leaves the job's size unknown.
  progress->BytesTotal = stored.files_of_unknown_size > 0 ? BG_SIZE_UNKNOWN : stored.bytes_total;
  progress->BytesTransferred = stored.bytes_filled;
  progress->FilesTotal = static_cast<ULONG>(stored.files);
  progress->FilesTransferred = static_cast<ULONG>(stored.files_transferred);
  return S_OK;
}

HRESULT TransferService::SetRemoteNames(
    const GUID& id, const std::vector<std::pair<std::int64_t, CheckedRemoteName>>& changes) {
  // No write, so no modification event and no new modification time, for nothing.
  if (changes.empty()) return S_OK;
  HRESULT hr = ModifyJobInStore(id, [&](JobRecord*, JobStore* store) -> HRESULT {
    for (const auto& [index, remote] : changes) {
      FileRecord file;
      if (HRESULT load = store->LoadFile(id, index, &file); FAILED(load)) return load;
      file.remote_name = Utf8ToUtf16(remote.shown);
      if (HRESULT update = store->UpdateFile(id, file); FAILED(update)) return update;
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  // A new URL replaces the old one's login too, or drops it when it has none.
  for (const auto& [index, remote] : changes) RememberFullUrl(id, index, remote);
  return S_OK;
}
