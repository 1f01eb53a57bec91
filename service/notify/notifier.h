// The notifications of jobs whose callback object was registered in this process.
//
// Threads: Register, Registered and Unregister run on the caller's thread (Register on the
// callback's apartment thread); the event methods run on any thread and post the calls to the
// callback's apartment, where they run during that thread's waits. The job, error and file
// objects of a call are made there when it runs (by the EventObjects given, event_objects.h),
// and released after it; the sending thread takes no reference on the service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/com/apartment.h"
#include "service/notify/event_objects.h"
#include "service/store/job_record.h"

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<EventObjects> objects) : objects_(std::move(objects)) {}

  // Binds `callback` to the calling thread's apartment and makes it the job's callback,
  // dropping the one it replaces; null clears. CO_E_NOTINITIALIZED outside an apartment.
  // An event that already happened (the job is TRANSFERRED or in ERROR) is sent at once.
  HRESULT Register(const JobRecord& job, IUnknown* callback);
  // The callback with a new reference, or null. E_ACCESSDENIED off its apartment's thread.
  HRESULT Registered(const GUID& id, IUnknown** callback);
  // Drops the job's callback (after Complete or Cancel).
  void Unregister(const GUID& id);
  // After SetNotifyFlags: sends what the new flags ask for and already happened.
  void FlagsChanged(const JobRecord& job);

  // The events. A modification is held back so that a job gets at most one per its minimum
  // interval (500 ms unless set), and the last one is always sent. JobTransferred and
  // JobFailed may be given the same move more than once: it is told once.
  void JobModified(const JobRecord& job);
  // A modification that another process made (its stamp new to this callback) or that came
  // with new bytes (`progressed`): told as JobModified, once. A stamp that this process's
  // own move told already is not told again.
  void OtherModified(const JobRecord& job, bool progressed);
  void JobTransferred(const JobRecord& job);
  void JobFailed(const JobRecord& job);
  // Told once per file.
  void FileTransferred(const JobRecord& job, std::int64_t file_index);

  // The watch (job_watch.h): sends the held-back modifications that are due at `now` (monotonic
  // ns). Returns when the next one is due, 0 for none.
  std::int64_t Flush(std::int64_t now);

  // The jobs that have a callback, for the watch to look at for others' changes.
  std::vector<GUID> WatchedJobs();
  bool Watches(const GUID& id);

 private:
  struct Registration {
    std::shared_ptr<ApartmentReference> reference;
    IUnknown* object = nullptr;  // for Registered, only touched on the apartment's thread
    ULONG flags = 0;
    std::int64_t interval = 0;
    std::int64_t last_modification = 0;  // when the last modification was sent
    std::uint64_t told_stamp = 0;        // the newest modification time told
    bool modification_held = false;
    // The stamps of the last moves to TRANSFERRED and ERROR told (see SendFinalEvent).
    std::optional<std::uint64_t> told_transferred;
    std::optional<std::uint64_t> told_error;
    // The files whose FileTransferred was told: the service thread and the watch may both
    // report one.
    std::set<std::int64_t> told_files;
  };

  enum class Event { kTransferred, kError, kModification, kFile };

  // Sends one event, if the flags ask for it, to `reference`.
  void Send(const std::shared_ptr<ApartmentReference>& reference, const GUID& id, Event event,
            const JobFailure& failure, std::int64_t file_index);
  // Runs in the callback's apartment: makes the event's objects and calls `object`.
  static void Deliver(EventObjects* objects, IUnknown* object, const GUID& id, Event event,
                      const JobFailure& failure, std::int64_t file_index);
  void SendPast(const JobRecord& job);
  // The job is in TRANSFERRED or ERROR: `event`, when `flag` is among the job's flags and the
  // move has not been told to this callback yet; each move is told once, however often and
  // by whichever path it is reported. Its held-back modification is dropped on a new move,
  // overtaken by it.
  void SendFinalEvent(const JobRecord& job, ULONG flag, Event event);
  static bool Wants(ULONG flags, ULONG flag) {
    return (flags & BG_NOTIFY_DISABLE) == 0 && (flags & flag) != 0;
  }

  const std::shared_ptr<EventObjects> objects_;
  std::mutex mutex_;
  std::map<GUID, Registration, GuidLess> registrations_;
};
