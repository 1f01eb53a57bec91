/*
 * Answers the BITS job interfaces with one object per job and service, which FindOrCreate finds or
 * makes through a process-wide registry. Getters read a cached copy of the job's row through
 * ReadCurrent, which loads it again when the service's generation differs from the one cached.
 * Setters that change the row check their arguments, call the service, and let Changed reset the
 * cached generation so that the next getter reads anew. The object's mutex guards the cache and
 * the registry's mutex guards the map; the code here takes neither while holding the other.
 */
#include "service/objects/job.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/com/task_memory.h"
#include "service/jobs/transfer_service.h"
#include "service/names/custom_headers.h"
#include "service/names/local_name.h"
#include "service/names/refusal_note.h"
#include "service/notify/notifier.h"
#include "service/objects/copy_error.h"
#include "service/objects/file_enumerator.h"
#include "service/objects/ref_count.h"
#include "service/store/clocks.h"
#include "service/store/job_record.h"
#include "service/text/wide_text.h"

namespace {

// Lengths count UTF-16 code units without the terminator, and only what is longer is refused: a
// description of 1024 units is accepted, one of 1025 gives BG_E_STRING_TOO_LONG.
constexpr std::size_t kMaxDescription = 1024;
constexpr std::size_t kMaxCustomHeaders = 16383;  // 16,384 with the terminator
// Applies to the proxy list and to the bypass list separately.
constexpr std::size_t kMaxProxyList = 4000;
// The low six bits. SetNotifyFlags refuses a value with any other bit set, so 0x3F is accepted and
// 0x40 gives E_NOTIMPL.
constexpr ULONG kKnownNotifyFlags = 0x3F;

// Hands `code` back so that a caller can note the reason and return in one statement.
HRESULT RefuseLocalName(HRESULT code, std::u16string_view why) {
  NoteRefusal(code, u"The local file name was refused: " + std::u16string(why) + u".");
  return code;
}

// Checks an AddFile pair and resolves it. The local name reaches the file system byte for
// byte or not at all: a name that does not convert exactly is refused, never altered.
HRESULT CheckNewFile(LPCWSTR remote_url, LPCWSTR local_name, NewFile* file) {
  // Done before any check, so that a reason noted for an earlier call is not taken for this one's.
  // AddFileSet comes here once per pair and stops at the first failure, so a note left behind
  // belongs to the pair that failed.
  ClearRefusalNote();
  if (remote_url == nullptr || local_name == nullptr) return E_INVALIDARG;
  if (HRESULT hr = CheckRemoteName(remote_url, &file->remote); FAILED(hr)) return hr;
  std::string name;
  if (!Utf16ToUtf8Exactly(local_name, &name)) {
    return RefuseLocalName(E_INVALIDARG,
                           u"it holds a lone UTF-16 surrogate, which no file name can hold");
  }
  std::string why;
  if (HRESULT hr = ResolveLocalName(name, &file->local_name, &why); FAILED(hr)) {
    // With no reason given, the code goes back alone; noting an empty one would make a sentence
    // with nothing after its colon.
    return why.empty() ? hr : RefuseLocalName(hr, Utf8ToUtf16(why));
  }
  // The conversion above vouches only for `name`. The resolved path is what goes on in `file`, so
  // it is checked in its own right.
  if (!IsUtf8(file->local_name)) {
    return RefuseLocalName(E_INVALIDARG, u"the path it resolves to, " +
                                             Utf8ToUtf16(file->local_name) +
                                             u", is not valid UTF-8, so no text can name it");
  }
  return S_OK;
}

class Job;

// One object per job and service, so that the events name the objects the client holds.
struct JobRegistry {
  // Also what keeps the pointers in `jobs` usable: Release takes this mutex to remove its entry
  // before it deletes the object, so a Job found in the map is not deleted while the lock is held.
  std::mutex mutex;
  // Entries hold no reference, so being listed does not keep an object alive. The order is by
  // service address, then by id, which lets two services each have an object for the same id. The
  // address cannot be reused while its entry stands, because the listed Job holds its service.
  std::map<std::pair<TransferService*, GUID>, Job*, decltype([](const auto& a, const auto& b) {
             return a.first != b.first ? a.first < b.first : GuidLess()(a.second, b.second);
           })>
      jobs;
};

JobRegistry& Registry() {
  static JobRegistry* registry = new JobRegistry;  // used by objects that outlive main
  return *registry;
}

// A handle on a stored job: it has the id and a cached row, and letting go of the last reference
// leaves the job itself in the store. All its interfaces share one reference count.
class Job final : public IBackgroundCopyJob5,
                  public IBackgroundCopyJobHttpOptions,
                  public IBitsTokenOptions {
 public:
  // `generation` tells how fresh `record` is: as long as the service still reports that number,
  // getters answer from `record` without reading the store.
  Job(std::shared_ptr<TransferService> service, const JobRecord& record, std::uint64_t generation,
      std::weak_ptr<ReadFiles> files)
      : service_(std::move(service)),
        id_(record.id),
        cached_(record),
        read_files_(std::move(files)),
        cached_generation_(generation) {}

  // ---- IUnknown ----
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // COM clients compare IUnknown pointers to tell whether two interfaces belong to one object,
    // so IUnknown must keep coming from one fixed base. The casts matter: each base has its own
    // address within the object, and the bare `this` would not fit them all.
    if (riid == IID_IUnknown || riid == IID_IBackgroundCopyJob || riid == IID_IBackgroundCopyJob2 ||
        riid == IID_IBackgroundCopyJob3 || riid == IID_IBackgroundCopyJob4 ||
        riid == IID_IBackgroundCopyJob5) {
      *object = static_cast<IBackgroundCopyJob5*>(this);
    } else if (riid == IID_IBackgroundCopyJobHttpOptions) {
      *object = static_cast<IBackgroundCopyJobHttpOptions*>(this);
    } else if (riid == IID_IBitsTokenOptions) {
      *object = static_cast<IBitsTokenOptions*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return count_.Add(); }
  ULONG Release() override {
    ULONG count = count_.Remove();
    if (count != 0) return count;
    {
      JobRegistry& registry = Registry();
      std::lock_guard<std::mutex> lock(registry.mutex);
      auto found = registry.jobs.find({service_.get(), id_});
      // Between the count reaching 0 and the lock being taken, a lookup can still find this
      // object. It then fails AddRefUnlessDying and may put a new Job in the slot, so the entry is
      // erased only if it is still this one; otherwise the new object would drop out of the
      // registry.
      if (found != registry.jobs.end() && found->second == this) registry.jobs.erase(found);
    }
    delete this;
    return 0;
  }
  // For lookups in the registry, which holds no reference of its own. A plain AddRef could raise a
  // count that had already reached 0 and hand out an object that Release is about to delete.
  bool AddRefUnlessDying() { return count_.AddUnlessZero(); }

  // ---- IBackgroundCopyJob ----
  HRESULT AddFileSet(ULONG count, BG_FILE_INFO* files) override {
    if (files == nullptr || count == 0) return E_INVALIDARG;
    // All pairs are checked before the service is called: with three pairs and a bad second one,
    // the third is not looked at and AddFiles is not called.
    std::vector<NewFile> checked(count);
    for (ULONG i = 0; i < count; ++i) {
      if (HRESULT hr = CheckNewFile(files[i].RemoteName, files[i].LocalName, &checked[i]);
          FAILED(hr)) {
        return hr;
      }
    }
    return Changed(service_->AddFiles(id_, checked));
  }

  HRESULT AddFile(LPCWSTR remote_url, LPCWSTR local_name) override {
    NewFile file;
    if (HRESULT hr = CheckNewFile(remote_url, local_name, &file); FAILED(hr)) return hr;
    return Changed(service_->AddFiles(id_, {file}));
  }

  HRESULT EnumFiles(IEnumBackgroundCopyFiles** enumerator) override {
    if (enumerator == nullptr) return E_INVALIDARG;
    *enumerator = nullptr;
    // Read before the files, so that a change in between makes the files look old rather than
    // current. If 7 is read here and the service moves to 8 during the load, the enumerator
    // carries 7 and no longer matches.
    const std::uint64_t generation = service_->Generation();
    std::shared_ptr<const std::vector<FileRecord>> files = CachedFiles(generation);
    if (files) {
      // Only files taken from the cache go through this step; those from LoadFiles are used as
      // they come.
      files = service_->WithLiveProgress(id_, std::move(files));
    } else {
      std::vector<FileRecord> loaded;
      if (HRESULT hr = service_->LoadFiles(id_, &loaded); FAILED(hr)) return hr;
      files = std::make_shared<const std::vector<FileRecord>>(std::move(loaded));
    }
    return MakeFileEnumerator(service_, id_, std::move(files), generation, enumerator);
  }

  HRESULT Suspend() override { return Changed(service_->Suspend(id_)); }
  HRESULT Resume() override { return Changed(service_->Resume(id_)); }
  HRESULT Cancel() override { return Changed(service_->Cancel(id_)); }
  HRESULT Complete() override { return Changed(service_->Complete(id_)); }

  HRESULT GetId(GUID* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = id_;
    return S_OK;
  }

  HRESULT GetType(BG_JOB_TYPE* value) override {
    return Get(value, [](const JobRecord& job) { return job.type; });
  }

  HRESULT GetProgress(BG_JOB_PROGRESS* value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = BG_JOB_PROGRESS{};
    std::shared_ptr<const std::vector<FileRecord>> files = CachedFiles(service_->Generation());
    // Without current files at hand the service is asked with no stored progress; otherwise the
    // progress worked out from the files is passed in and spares it that part.
    if (!files) return service_->GetProgress(id_, value);
    const StoredProgress stored = ProgressOfFiles(*files);
    return service_->GetProgress(id_, value, &stored);
  }

  HRESULT GetTimes(BG_JOB_TIMES* value) override {
    return Get(value, [](const JobRecord& job) {
      return BG_JOB_TIMES{ToFileTime(job.creation_time), ToFileTime(job.modification_time),
                          ToFileTime(job.completion_time)};
    });
  }

  HRESULT GetState(BG_JOB_STATE* value) override {
    if (value == nullptr) return E_INVALIDARG;
    // What the visible state is made of, out of the lock: it may hand the job over.
    JobRecord seen;
    // Copies just the fields set here and leaves the others of `seen` at their defaults. If
    // VisibleState comes to need another field, it must be added to this list.
    if (HRESULT hr = ReadCurrent([&](const JobRecord& job) {
          seen.id = job.id;
          seen.state = job.state;
          seen.transferrer = job.transferrer;
        });
        FAILED(hr)) {
      return hr;
    }
    *value = service_->VisibleState(seen);
    return S_OK;
  }

  HRESULT GetError(IBackgroundCopyError** error) override {
    if (error == nullptr) return E_INVALIDARG;
    *error = nullptr;
    JobRecord job;
    // Works on a copy, so VisibleState runs without the object's lock, and the failure reported
    // comes from the same row as the state it was judged by.
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    BG_JOB_STATE state = service_->VisibleState(job);
    if (state != BG_JOB_STATE_ERROR && state != BG_JOB_STATE_TRANSIENT_ERROR) {
      return BG_E_ERROR_INFORMATION_UNAVAILABLE;
    }
    return MakeCopyError(service_, id_, job.failure, error);
  }

  HRESULT GetOwner(LPWSTR* value) override { return GetText(value, &JobRecord::owner); }

  HRESULT SetDisplayName(LPCWSTR value) override {
    if (value == nullptr) return E_INVALIDARG;
    std::u16string name(value);
    if (name.size() > kMaxDisplayName) return BG_E_STRING_TOO_LONG;
    return Modify([&](JobRecord* job) {
      job->display_name = name;
      return S_OK;
    });
  }
  HRESULT GetDisplayName(LPWSTR* value) override {
    return GetText(value, &JobRecord::display_name);
  }

  HRESULT SetDescription(LPCWSTR value) override {
    if (value == nullptr) return E_INVALIDARG;
    std::u16string description(value);
    if (description.size() > kMaxDescription) return BG_E_STRING_TOO_LONG;
    return Modify([&](JobRecord* job) {
      job->description = description;
      return S_OK;
    });
  }
  HRESULT GetDescription(LPWSTR* value) override { return GetText(value, &JobRecord::description); }

  HRESULT SetPriority(BG_JOB_PRIORITY value) override {
    // Relies on the priorities being consecutive, from FOREGROUND (0) to LOW (3).
    if (value < BG_JOB_PRIORITY_FOREGROUND || value > BG_JOB_PRIORITY_LOW) return E_NOTIMPL;
    return Modify([&](JobRecord* job) {
      job->priority = value;
      return S_OK;
    });
  }
  HRESULT GetPriority(BG_JOB_PRIORITY* value) override {
    return Get(value, [](const JobRecord& job) { return job.priority; });
  }

  HRESULT SetNotifyFlags(ULONG value) override {
    if ((value & ~kKnownNotifyFlags) != 0) return E_NOTIMPL;
    JobRecord after;
    HRESULT hr = Modify(
        [&](JobRecord* job) {
          job->notify_flags = value;
          return S_OK;
        },
        &after);
    // Told only after a successful change, with the row that ModifyJob filled in, and after Modify
    // has let go of the object's lock.
    if (SUCCEEDED(hr)) service_->notifier().FlagsChanged(after);
    return hr;
  }
  HRESULT GetNotifyFlags(ULONG* value) override {
    return Get(value, [](const JobRecord& job) { return job.notify_flags; });
  }

  // The row is read first because Register takes it and because a job in a final state is refused.
  // A null `value` is passed to Register too, but starts no watch.
  HRESULT SetNotifyInterface(IUnknown* value) override {
    JobRecord job;
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    if (IsFinalState(job.state)) return BG_E_INVALID_STATE;
    HRESULT hr = service_->notifier().Register(job, value);
    // The changes that other processes make reach the callback through the watch.
    if (SUCCEEDED(hr) && value != nullptr) service_->watch().Watch();
    return hr;
  }
  HRESULT GetNotifyInterface(IUnknown** value) override {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    return service_->notifier().Registered(id_, value);
  }

  HRESULT SetMinimumRetryDelay(ULONG seconds) override {
    // The service's bound in whole seconds: a shorter one (a test's) is kept by the service
    // thread alone.
    const auto least = static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::seconds>(service_->limits().minimum_retry_delay)
            .count());
    // The cast drops the fraction: a bound of 1500 ms gives 1, and one of 200 ms gives 0, which
    // lets every delay through. A delay below the bound is raised, not refused: with a bound of 60
    // s, 5 becomes 60 and 90 stays 90.
    return Modify([&](JobRecord* job) {
      job->retry_delay_seconds = std::max(seconds, least);
      return S_OK;
    });
  }
  HRESULT GetMinimumRetryDelay(ULONG* seconds) override {
    return Get(seconds, [](const JobRecord& job) { return job.retry_delay_seconds; });
  }

  HRESULT SetNoProgressTimeout(ULONG seconds) override {
    return Modify([&](JobRecord* job) {
      job->no_progress_timeout_seconds = seconds;
      return S_OK;
    });
  }
  HRESULT GetNoProgressTimeout(ULONG* seconds) override {
    return Get(seconds, [](const JobRecord& job) { return job.no_progress_timeout_seconds; });
  }

  HRESULT GetErrorCount(ULONG* errors) override {
    return Get(errors, [](const JobRecord& job) { return job.error_count; });
  }

  HRESULT SetProxySettings(BG_JOB_PROXY_USAGE usage, LPCWSTR list, LPCWSTR bypass) override {
    if (usage < BG_JOB_PROXY_USAGE_PRECONFIG || usage > BG_JOB_PROXY_USAGE_AUTODETECT) {
      return E_NOTIMPL;
    }
    // OVERRIDE needs a proxy list and may have a bypass list. The other usages accept neither, so
    // a list given with them is an error rather than being ignored.
    if (usage == BG_JOB_PROXY_USAGE_OVERRIDE ? list == nullptr
                                             : (list != nullptr || bypass != nullptr)) {
      return E_INVALIDARG;
    }
    if (list != nullptr && std::u16string_view(list).size() > kMaxProxyList) {
      return BG_E_PROXY_LIST_TOO_LARGE;
    }
    if (bypass != nullptr && std::u16string_view(bypass).size() > kMaxProxyList) {
      return BG_E_PROXY_BYPASS_LIST_TOO_LARGE;
    }
    return Modify([&](JobRecord* job) {
      job->proxy_usage = usage;
      // A null list is kept apart from an empty one: it is stored as no value, and
      // GetProxySettings gives it back as a null pointer.
      job->proxy_list = list == nullptr ? std::nullopt : std::optional<std::u16string>(list);
      job->proxy_bypass_list =
          bypass == nullptr ? std::nullopt : std::optional<std::u16string>(bypass);
      return S_OK;
    });
  }
  HRESULT GetProxySettings(BG_JOB_PROXY_USAGE* usage, LPWSTR* list, LPWSTR* bypass) override {
    if (usage == nullptr || list == nullptr || bypass == nullptr) return E_INVALIDARG;
    *list = *bypass = nullptr;
    JobRecord job;
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    if (HRESULT hr = CopyOptional(job.proxy_list, list); FAILED(hr)) return hr;
    // On failure the caller gets no string to free, so the list already copied is freed and its
    // pointer cleared.
    if (HRESULT hr = CopyOptional(job.proxy_bypass_list, bypass); FAILED(hr)) {
      CoTaskMemFree(*list);
      *list = nullptr;
      return hr;
    }
    *usage = job.proxy_usage;
    return S_OK;
  }

  // Every job of the store already belongs to its one user.
  HRESULT TakeOwnership() override {
    // Changes no field, but still goes through ModifyJob, so that a failure there reaches the
    // caller as it does from the other setters.
    return Modify([](JobRecord*) { return S_OK; });
  }

  // ---- IBackgroundCopyJob2 ----
  HRESULT SetNotifyCmdLine(LPCWSTR program, LPCWSTR parameters) override {
    // A null program clears the whole command line: parameters given with it are dropped, since
    // they would have nothing to be passed to.
    return Modify([&](JobRecord* job) {
      job->notify_program = WideOrEmpty(program);
      job->notify_parameters = program == nullptr ? u"" : WideOrEmpty(parameters);
      return S_OK;
    });
  }
  HRESULT GetNotifyCmdLine(LPWSTR* program, LPWSTR* parameters) override {
    if (program == nullptr || parameters == nullptr) return E_INVALIDARG;
    *program = *parameters = nullptr;
    JobRecord job;
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    if (HRESULT hr = CopyToTaskMemory(job.notify_program, program); FAILED(hr)) return hr;
    // The two strings come back together or not at all, so a failure here frees the first.
    if (HRESULT hr = CopyToTaskMemory(job.notify_parameters, parameters); FAILED(hr)) {
      CoTaskMemFree(*program);
      *program = nullptr;
      return hr;
    }
    return S_OK;
  }
  // Upload-reply jobs do not exist here.
  HRESULT GetReplyProgress(BG_JOB_REPLY_PROGRESS*) override { return E_NOTIMPL; }
  HRESULT GetReplyData(BYTE** buffer, UINT64* length) override {
    // The outputs are cleared although the call is refused, so that a caller that reads them
    // anyway finds null and 0.
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    return E_NOTIMPL;
  }
  HRESULT SetReplyFileName(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetReplyFileName(LPWSTR* name) override {
    if (name != nullptr) *name = nullptr;
    return E_NOTIMPL;
  }
  // Credentials reach a server only as part of the URL.
  HRESULT SetCredentials(BG_AUTH_CREDENTIALS*) override { return E_NOTIMPL; }
  HRESULT RemoveCredentials(BG_AUTH_TARGET, BG_AUTH_SCHEME) override { return E_NOTIMPL; }

  // ---- IBackgroundCopyJob3 ----
  HRESULT ReplaceRemotePrefix(LPCWSTR old_prefix, LPCWSTR new_prefix) override {
    // An empty old prefix would match every file's name, so it is refused along with an empty new
    // one.
    if (old_prefix == nullptr || new_prefix == nullptr || old_prefix[0] == u'\0' ||
        new_prefix[0] == u'\0') {
      return E_INVALIDARG;
    }
    std::u16string from(old_prefix);
    std::vector<FileRecord> files;
    if (HRESULT hr = service_->LoadFiles(id_, &files); FAILED(hr)) return hr;
    // All checked before any is changed.
    std::vector<std::pair<std::int64_t, CheckedRemoteName>> changes;
    for (const FileRecord& file : files) {
      // An exact, case-sensitive match. A name shorter than the prefix does not match, and files
      // that do not match keep their names. With old prefix "ab" and new prefix "xyz", "abcd"
      // becomes "xyzcd".
      if (file.remote_name.compare(0, from.size(), from) != 0) continue;
      CheckedRemoteName remote;
      if (HRESULT hr = CheckRemoteName(new_prefix + file.remote_name.substr(from.size()), &remote);
          FAILED(hr)) {
        return hr;
      }
      // Carries the file's own index, not its place in `files`, because files that do not match
      // are left out: if only files 0 and 2 match, the list holds 0 and 2.
      changes.emplace_back(file.index, std::move(remote));
    }
    return Changed(service_->SetRemoteNames(id_, changes));
  }
  HRESULT AddFileWithRanges(LPCWSTR, LPCWSTR, DWORD, BG_FILE_RANGE*) override { return E_NOTIMPL; }
  // Files get the permissions of a newly created file; no ownership or ACL is copied.
  HRESULT SetFileACLFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT GetFileACLFlags(DWORD* flags) override { return Zero(flags); }

  // ---- IBackgroundCopyJob4 ----
  HRESULT SetPeerCachingFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT GetPeerCachingFlags(DWORD* flags) override { return Zero(flags); }
  HRESULT GetOwnerIntegrityLevel(ULONG* level) override {
    if (level != nullptr) *level = 0;
    return E_NOTIMPL;
  }
  HRESULT GetOwnerElevationState(BOOL* elevated) override {
    if (elevated != nullptr) *elevated = FALSE;
    return E_NOTIMPL;
  }
  HRESULT SetMaximumDownloadTime(ULONG seconds) override {
    return Modify([&](JobRecord* job) {
      job->maximum_download_seconds = seconds;
      return S_OK;
    });
  }
  HRESULT GetMaximumDownloadTime(ULONG* seconds) override {
    return Get(seconds, [](const JobRecord& job) { return job.maximum_download_seconds; });
  }

  // ---- IBackgroundCopyJob5 ----
  HRESULT SetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE value) override {
    // The value is a union, and the id alone tells which member is set. Each case must read the
    // same member that GetProperty fills for that id.
    switch (id) {
      case BITS_JOB_PROPERTY_ID_COST_FLAGS:
        return Modify([&](JobRecord* job) {
          job->cost_flags = value.Dword;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_NOTIFICATION_CLSID:
        return Modify([&](JobRecord* job) {
          job->notification_clsid = value.ClsID;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_DYNAMIC_CONTENT:
        return Modify([&](JobRecord* job) {
          job->dynamic_content = value.Enable != FALSE;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_HIGH_PERFORMANCE:
        return Modify([&](JobRecord* job) -> HRESULT {
          // Checked inside the change, on the row that ModifyJob supplies, because the object's
          // cached row may be older and miss a file just added.
          if (job->file_count > 0) return BG_E_READ_ONLY_PROPERTY_AFTER_ADDFILE;
          job->high_performance = value.Enable != FALSE;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE:
        return Modify([&](JobRecord* job) {
          job->maximum_download_size = value.Uint64;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_MINIMUM_NOTIFICATION_INTERVAL_MS:
        return Modify([&](JobRecord* job) {
          job->minimum_notification_interval_ms = value.Dword;
          return S_OK;
        });
      case BITS_JOB_PROPERTY_USE_STORED_CREDENTIALS:
      case BITS_JOB_PROPERTY_ON_DEMAND_MODE:
        return E_NOTIMPL;
    }
    // Reached for an id that matches none of the cases.
    return E_NOTIMPL;
  }
  HRESULT GetProperty(BITS_JOB_PROPERTY_ID id, BITS_JOB_PROPERTY_VALUE* value) override {
    if (value == nullptr) return E_INVALIDARG;
    JobRecord job;
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    // Built apart and copied out at the end, so that `*value` is left untouched when the job
    // cannot be read or the id is unknown.
    BITS_JOB_PROPERTY_VALUE result{};
    switch (id) {
      case BITS_JOB_PROPERTY_ID_COST_FLAGS:
        result.Dword = job.cost_flags;
        break;
      case BITS_JOB_PROPERTY_NOTIFICATION_CLSID:
        result.ClsID = job.notification_clsid;
        break;
      case BITS_JOB_PROPERTY_DYNAMIC_CONTENT:
        result.Enable = job.dynamic_content ? TRUE : FALSE;
        break;
      case BITS_JOB_PROPERTY_HIGH_PERFORMANCE:
        result.Enable = job.high_performance ? TRUE : FALSE;
        break;
      case BITS_JOB_PROPERTY_MAX_DOWNLOAD_SIZE:
        result.Uint64 = job.maximum_download_size;
        break;
      case BITS_JOB_PROPERTY_MINIMUM_NOTIFICATION_INTERVAL_MS:
        result.Dword = job.minimum_notification_interval_ms;
        break;
      // SetProperty refuses this id and the next one, so their answers are fixed and do not come
      // from the row.
      case BITS_JOB_PROPERTY_ON_DEMAND_MODE:
        result.Enable = FALSE;
        break;
      case BITS_JOB_PROPERTY_USE_STORED_CREDENTIALS:
        result.Target = static_cast<BG_AUTH_TARGET>(0);
        break;
      default:
        return E_NOTIMPL;
    }
    *value = result;
    return S_OK;
  }

  // ---- IBackgroundCopyJobHttpOptions ----
  // Certificate stores do not exist here.
  HRESULT SetClientCertificateByID(BG_CERT_STORE_LOCATION, LPCWSTR, BYTE*) override {
    return E_NOTIMPL;
  }
  HRESULT SetClientCertificateByName(BG_CERT_STORE_LOCATION, LPCWSTR, LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT RemoveClientCertificate() override { return E_NOTIMPL; }
  HRESULT GetClientCertificate(BG_CERT_STORE_LOCATION* location, LPWSTR* store_name, BYTE** hash,
                               LPWSTR* subject) override {
    // S_FALSE says there is no certificate. Each output is optional, and those given are cleared.
    if (location != nullptr) *location = BG_CERT_STORE_LOCATION_CURRENT_USER;
    if (store_name != nullptr) *store_name = nullptr;
    if (hash != nullptr) *hash = nullptr;
    if (subject != nullptr) *subject = nullptr;
    return S_FALSE;
  }
  HRESULT SetCustomHeaders(LPCWSTR headers) override {
    std::optional<std::u16string> value;
    // A null `headers` removes the stored headers, as `value` then stays without one. Text is
    // checked for length first, then for form, and the row is touched only if both pass.
    if (headers != nullptr) {
      value = std::u16string(headers);
      if (value->size() > kMaxCustomHeaders) return BG_E_STRING_TOO_LONG;
      if (!ValidCustomHeaders(*value)) return E_INVALIDARG;
    }
    return Modify([&](JobRecord* job) {
      job->custom_headers = value;
      return S_OK;
    });
  }
  HRESULT GetCustomHeaders(LPWSTR* headers) override {
    if (headers == nullptr) return E_INVALIDARG;
    *headers = nullptr;
    JobRecord job;
    if (HRESULT hr = Current(&job); FAILED(hr)) return hr;
    return CopyOptional(job.custom_headers, headers);
  }
  HRESULT SetSecurityFlags(ULONG flags) override {
    constexpr ULONG kKnown =
        0x1F | BG_HTTP_REDIRECT_POLICY_MASK | BG_HTTP_REDIRECT_POLICY_ALLOW_HTTPS_TO_HTTP;
    // One unknown bit refuses the whole value; nothing is masked off silently, so what
    // GetSecurityFlags returns is what was set.
    if ((flags & ~kKnown) != 0) return E_NOTIMPL;
    return Modify([&](JobRecord* job) {
      job->security_flags = flags;
      return S_OK;
    });
  }
  HRESULT GetSecurityFlags(ULONG* flags) override {
    return Get(flags, [](const JobRecord& job) { return job.security_flags; });
  }

  // ---- IBitsTokenOptions ----
  // Helper tokens do not exist here.
  HRESULT SetHelperTokenFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT GetHelperTokenFlags(DWORD* flags) override { return Zero(flags); }
  HRESULT SetHelperToken() override { return E_NOTIMPL; }
  HRESULT ClearHelperToken() override { return E_NOTIMPL; }
  // Succeeds with a null SID, unlike the token setters, which are refused.
  HRESULT GetHelperTokenSid(LPWSTR* sid) override {
    if (sid == nullptr) return E_INVALIDARG;
    *sid = nullptr;
    return S_OK;
  }

 private:
  ~Job() = default;

  // The files as stored when nothing may have changed them since they were read with the
  // job's row; null when they are not at hand (or no longer kept).
  std::shared_ptr<const std::vector<FileRecord>> CachedFiles(std::uint64_t generation) {
    std::shared_ptr<ReadFiles> read;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A different generation means something may have changed since the row was read. Changed
      // sets the cached one to 0, so a change made through this object also ends the use of these
      // files.
      if (generation != cached_generation_) return nullptr;
      read = read_files_.lock();
    }
    // Called after the lock is released. `read` holds the files for the length of the call, even
    // if their owner lets go of them meanwhile.
    return read ? read->Of(id_) : nullptr;
  }

  // Runs `read` on the job as stored, under the object's lock: read again only when something
  // may have changed it. A job purged from the store after it ended still answers from what
  // was last read.
  template <typename Read>
  HRESULT ReadCurrent(Read read) {
    // Read before the row is loaded, so that a change during the load leaves an old stamp and the
    // next call reads again. `read` runs with the mutex held and must not call a method of this
    // object that takes it, as std::mutex cannot be locked twice by one thread.
    std::uint64_t generation = service_->Generation();
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != cached_generation_) {
      JobRecord loaded;
      HRESULT hr = service_->LoadJob(id_, &loaded);
      // Only a job that is gone and was last seen in a final state is answered from the cache. Any
      // other failure is returned with the old stamp left in place, so the next call tries again.
      if (FAILED(hr) && !(hr == BG_E_NOT_FOUND && IsFinalState(cached_.state))) return hr;
      if (SUCCEEDED(hr)) cached_ = std::move(loaded);
      // These files belonged to the earlier row, so they go even when the row itself is kept. From
      // here on CachedFiles gives null, and EnumFiles loads the files from the service.
      read_files_.reset();
      cached_generation_ = generation;
    }
    read(cached_);
    return S_OK;
  }

  // Copies the whole row, for callers that need several fields from one moment or that call the
  // service afterwards without holding the lock.
  HRESULT Current(JobRecord* job) {
    return ReadCurrent([&](const JobRecord& current) { *job = current; });
  }

  template <typename T, typename Read>
  HRESULT Get(T* value, Read read) {
    // Checked before the row is read, so a null pointer costs no store access. On failure `*value`
    // is not written.
    if (value == nullptr) return E_INVALIDARG;
    return ReadCurrent([&](const JobRecord& job) { *value = read(job); });
  }

  HRESULT GetText(LPWSTR* value, std::u16string JobRecord::*field) {
    if (value == nullptr) return E_INVALIDARG;
    *value = nullptr;
    // Two results are kept apart: that of reading the row, returned first, and that of copying the
    // text. The copy is made under the lock, which spares copying the whole row for one string.
    HRESULT copied = S_OK;
    if (HRESULT hr = ReadCurrent(
            [&](const JobRecord& job) { copied = CopyToTaskMemory(job.*field, value); });
        FAILED(hr)) {
      return hr;
    }
    return copied;
  }

  static HRESULT CopyOptional(const std::optional<std::u16string>& text, LPWSTR* out) {
    *out = nullptr;
    // No text is a success with a null pointer, which lets a caller tell "not set" from an empty
    // string.
    return text ? CopyToTaskMemory(*text, out) : S_OK;
  }

  static HRESULT Zero(DWORD* value) {
    if (value == nullptr) return E_INVALIDARG;
    *value = 0;
    return S_OK;
  }

  // `change` is run by the service's ModifyJob, not on the cached row, and its failure code can
  // turn the change down, as for BITS_JOB_PROPERTY_HIGH_PERFORMANCE. `after`, when given, is
  // handed on to receive the resulting row.
  HRESULT Modify(const std::function<HRESULT(JobRecord*)>& change, JobRecord* after = nullptr) {
    return Changed(service_->ModifyJob(id_, change, after));
  }

  // Whatever the result, the cache may be stale now.
  HRESULT Changed(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes the next ReadCurrent load the row again whenever the service's generation is not 0.
    // The cached row itself stays, since ReadCurrent may still need it for a job that is gone.
    cached_generation_ = 0;
    return hr;
  }

  const std::shared_ptr<TransferService> service_;
  const GUID id_;
  // Begins with the creator's reference: FindOrCreate returns a new Job without an AddRef and gets
  // rid of an unused one with a single Release.
  RefCount count_;
  std::mutex mutex_;
  JobRecord cached_;                     // guarded by mutex_
  std::weak_ptr<ReadFiles> read_files_;  // guarded by mutex_
  std::uint64_t cached_generation_;      // guarded by mutex_
};

// Looks in the registry, makes a Job if there is none, then looks again before listing it. The
// registry lock is not held while the store is read, so one slow load does not hold up lookups of
// other jobs. A live object wins over `record`, `generation` and `files`, which are then ignored
// because it has its own cache. The caller receives one reference.
HRESULT FindOrCreate(const std::shared_ptr<TransferService>& service, const GUID& id,
                     const JobRecord* record, std::uint64_t generation,
                     std::weak_ptr<ReadFiles> files, IBackgroundCopyJob** out) {
  *out = nullptr;
  JobRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.jobs.find({service.get(), id});
    // A dying object counts as not found. Its entry may stay for now; the second lookup replaces
    // it.
    if (found != registry.jobs.end() && found->second->AddRefUnlessDying()) {
      *out = found->second;
      return S_OK;
    }
  }
  JobRecord loaded;
  if (record == nullptr) {
    // Replaces the caller's value, which says nothing about a row not yet loaded, and is read
    // before the load for the same reason as in ReadCurrent.
    generation = service->Generation();
    if (HRESULT hr = service->LoadJob(id, &loaded); FAILED(hr)) return hr;
    record = &loaded;
  }
  auto* job = new Job(service, *record, generation, std::move(files));
  Job* existing = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Adds a null entry when there is none, hence the null test below. Both outcomes leave a live
    // object in the slot before the lock is released.
    auto& slot = registry.jobs[{service.get(), id}];
    // Another thread may have made one meanwhile: keep that one.
    if (slot != nullptr && slot->AddRefUnlessDying()) {
      existing = slot;
    } else {
      slot = job;
    }
  }
  if (existing != nullptr) {
    job->Release();  // never registered, so this only deletes it
    *out = existing;
    return S_OK;
  }
  *out = job;
  return S_OK;
}

}  // namespace

HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const GUID& id,
                     IBackgroundCopyJob** job) {
  // The store is read only when no live object exists. The generation of 0 is a placeholder that
  // FindOrCreate replaces when it loads the row.
  return FindOrCreate(service, id, nullptr, 0, {}, job);
}

HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const JobRecord& record,
                     IBackgroundCopyJob** job) {
  // No files come with the row, so a new object's EnumFiles loads them through the service.
  return FindOrCreate(service, record.id, &record, service->Generation(), {}, job);
}

// For a caller that read the row and its files together. `generation` must have been read before
// them, or a change in between would go unnoticed. The files are held weakly: once their owner
// drops them, the object goes back to asking the service.
HRESULT JobObjectFor(const std::shared_ptr<TransferService>& service, const JobRecord& record,
                     std::uint64_t generation, std::weak_ptr<ReadFiles> files,
                     IBackgroundCopyJob** job) {
  return FindOrCreate(service, record.id, &record, generation, std::move(files), job);
}
