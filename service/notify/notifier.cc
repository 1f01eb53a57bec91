#include "service/notify/notifier.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "service/store/clocks.h"

namespace {

// Holds a reference to the end of its scope; null holds nothing.
class HeldReference {
 public:
  explicit HeldReference(IUnknown* object) : object_(object) {}
  HeldReference(const HeldReference&) = delete;
  HeldReference& operator=(const HeldReference&) = delete;
  ~HeldReference() {
    if (object_ != nullptr) object_->Release();
  }

 private:
  IUnknown* object_;
};

// True while the apartment of `reference` still runs calls.
bool IsLive(ApartmentReference& reference) {
  return reference.Post([](IUnknown*) {});
}

}  // namespace

void Notifier::Deliver(EventObjects* objects, IUnknown* object, const GUID& id, Event event,
                       const JobFailure& failure, std::int64_t file_index) {
  IBackgroundCopyJob* job = nullptr;
  if (FAILED(objects->Job(id, &job))) return;
  HeldReference held_job(job);
  if (event == Event::kFile) {
    IBackgroundCopyFile* file = nullptr;
    if (FAILED(objects->File(id, file_index, &file))) return;
    HeldReference held_file(file);
    // File events only reach objects that answer the second callback interface.
    IBackgroundCopyCallback2* callback = nullptr;
    if (FAILED(object->QueryInterface(IID_IBackgroundCopyCallback2,
                                      reinterpret_cast<void**>(&callback))) ||
        callback == nullptr) {
      return;
    }
    callback->FileTransferred(job, file);
    callback->Release();
    return;
  }
  IBackgroundCopyError* error = nullptr;
  if (event == Event::kError && FAILED(objects->Error(id, failure, &error))) return;
  HeldReference held_error(error);
  IBackgroundCopyCallback* callback = nullptr;
  if (FAILED(object->QueryInterface(IID_IBackgroundCopyCallback,
                                    reinterpret_cast<void**>(&callback))) ||
      callback == nullptr) {
    return;
  }
  switch (event) {
    case Event::kTransferred:
      callback->JobTransferred(job);
      break;
    case Event::kError:
      callback->JobError(job, error);
      break;
    case Event::kModification:
      callback->JobModification(job, 0);
      break;
    case Event::kFile:
      break;
  }
  callback->Release();
}

HRESULT Notifier::Register(const JobRecord& job, IUnknown* callback) {
  std::shared_ptr<ApartmentReference> reference;
  if (callback != nullptr) {
    if (HRESULT hr = ApartmentReference::Create(callback, &reference); FAILED(hr)) return hr;
  }
  std::shared_ptr<ApartmentReference> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found != registrations_.end()) {
      replaced = std::move(found->second.reference);
      registrations_.erase(found);
    }
    if (reference) {
      Registration registration;
      registration.reference = reference;
      registration.object = callback;
      registration.flags = job.notify_flags;
      registration.interval = static_cast<std::int64_t>(job.minimum_notification_interval_ms) *
                              kNanosecondsPerMillisecond;
      registrations_.emplace(job.id, std::move(registration));
    }
  }
  if (replaced) replaced->Drop();
  if (reference) SendPast(job);
  return S_OK;
}

HRESULT Notifier::Registered(const GUID& id, IUnknown** callback) {
  *callback = nullptr;
  std::shared_ptr<ApartmentReference> reference;
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(id);
    if (found == registrations_.end()) return S_OK;
    reference = found->second.reference;
    object = found->second.object;
  }
  // The object lives in its apartment: only that thread may have it, and only while the
  // apartment (which holds it alive through the reference) has not ended.
  if (!reference->IsApartmentThread()) return E_ACCESSDENIED;
  if (!IsLive(*reference)) return S_OK;
  object->AddRef();
  *callback = object;
  return S_OK;
}

void Notifier::Unregister(const GUID& id) {
  std::shared_ptr<ApartmentReference> reference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(id);
    if (found == registrations_.end()) return;
    reference = std::move(found->second.reference);
    registrations_.erase(found);
  }
  reference->Drop();
}

void Notifier::FlagsChanged(const JobRecord& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found == registrations_.end()) return;
    found->second.flags = job.notify_flags;
  }
  SendPast(job);
}

void Notifier::SendPast(const JobRecord& job) {
  // Events that happened before anyone listened are still delivered once asked for.
  if (job.state == BG_JOB_STATE_TRANSFERRED) {
    SendFinalEvent(job, BG_NOTIFY_JOB_TRANSFERRED, Event::kTransferred);
  } else if (job.state == BG_JOB_STATE_ERROR) {
    SendFinalEvent(job, BG_NOTIFY_JOB_ERROR, Event::kError);
  }
}

void Notifier::JobModified(const JobRecord& job) {
  // The moves to ERROR and TRANSFERRED have events of their own.
  if (job.state == BG_JOB_STATE_ERROR || job.state == BG_JOB_STATE_TRANSFERRED) return;
  std::shared_ptr<ApartmentReference> reference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found == registrations_.end()) return;
    Registration& registration = found->second;
    registration.flags = job.notify_flags;
    registration.interval = static_cast<std::int64_t>(job.minimum_notification_interval_ms) *
                            kNanosecondsPerMillisecond;
    registration.told_stamp = std::max(registration.told_stamp, job.modification_time);
    if (!Wants(registration.flags, BG_NOTIFY_JOB_MODIFICATION)) return;
    std::int64_t now = MonotonicNanoseconds();
    if (registration.modification_held ||
        (registration.last_modification != 0 &&
         now - registration.last_modification < registration.interval)) {
      registration.modification_held = true;
      return;
    }
    registration.last_modification = now;
    reference = registration.reference;
  }
  Send(reference, job.id, Event::kModification, job.failure, -1);
}

void Notifier::OtherModified(const JobRecord& job, bool progressed) {
  if (!progressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found == registrations_.end() || job.modification_time <= found->second.told_stamp) return;
  }
  JobModified(job);
}

std::int64_t Notifier::Flush(std::int64_t now) {
  std::vector<std::pair<GUID, std::shared_ptr<ApartmentReference>>> due;
  std::int64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, registration] : registrations_) {
      if (!registration.modification_held) continue;
      std::int64_t at = registration.last_modification + registration.interval;
      if (at <= now) {
        registration.modification_held = false;
        registration.last_modification = now;
        due.emplace_back(id, registration.reference);
      } else if (next == 0 || at < next) {
        next = at;
      }
    }
  }
  for (auto& [id, reference] : due) Send(reference, id, Event::kModification, JobFailure(), -1);
  return next;
}

void Notifier::JobTransferred(const JobRecord& job) {
  SendFinalEvent(job, BG_NOTIFY_JOB_TRANSFERRED, Event::kTransferred);
}

void Notifier::JobFailed(const JobRecord& job) {
  SendFinalEvent(job, BG_NOTIFY_JOB_ERROR, Event::kError);
}

void Notifier::SendFinalEvent(const JobRecord& job, ULONG flag, Event event) {
  std::shared_ptr<ApartmentReference> reference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found == registrations_.end()) return;
    Registration& registration = found->second;
    registration.flags = job.notify_flags;
    // Each move stamps the job anew: a move to TRANSFERRED its completion time, one to ERROR
    // its error count. The same stamp is the same move, reported again by another path (the
    // service thread and the watch on other processes, say): it was told already.
    std::optional<std::uint64_t>& told =
        event == Event::kTransferred ? registration.told_transferred : registration.told_error;
    const std::uint64_t stamp =
        event == Event::kTransferred ? job.completion_time : job.error_count;
    if (told == stamp) return;
    // A modification held back from before is overtaken by this event.
    registration.modification_held = false;
    if (!Wants(job.notify_flags, flag)) return;
    told = stamp;
    reference = registration.reference;
  }
  Send(reference, job.id, event, job.failure, -1);
}

void Notifier::FileTransferred(const JobRecord& job, std::int64_t file_index) {
  std::shared_ptr<ApartmentReference> reference;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(job.id);
    if (found == registrations_.end()) return;
    if (!Wants(job.notify_flags, BG_NOTIFY_FILE_TRANSFERRED)) return;
    if (!found->second.told_files.insert(file_index).second) return;
    reference = found->second.reference;
  }
  Send(reference, job.id, Event::kFile, job.failure, file_index);
}

std::vector<GUID> Notifier::WatchedJobs() {
  std::vector<GUID> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, registration] : registrations_) ids.push_back(id);
  return ids;
}

bool Notifier::Watches(const GUID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.count(id) != 0;
}

void Notifier::Send(const std::shared_ptr<ApartmentReference>& reference, const GUID& id,
                    Event event, const JobFailure& failure, std::int64_t file_index) {
  // The call's objects are made when it runs, in the callback's apartment. The sending thread
  // (the service thread, often) so never holds the service: the service is never destroyed
  // on its own thread, and one that is going away sends nothing more (its objects cannot be
  // made).
  bool posted =
      reference->Post([objects = objects_, id, event, failure, file_index](IUnknown* object) {
        Deliver(objects.get(), object, id, event, failure, file_index);
      });
  if (!posted) {
    // The apartment ended: its reference is gone with it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrations_.find(id);
    if (found != registrations_.end() && found->second.reference == reference) {
      registrations_.erase(found);
    }
  }
}
