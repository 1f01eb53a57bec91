// Inside the COM runtime only: the queue of calls posted to one single-threaded apartment,
// and the calling thread's apartment. Code outside platform/ reaches it through
// ApartmentReference (platform/com/apartment.h) and Sleep (platform/win32/sleep.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/unknown.h"

// One reference held for the apartment. Guarded by its queue's mutex.
struct HeldObject {
  IUnknown* object = nullptr;  // null once released
  bool dropped = false;        // no more posts accepted
  int pending_calls = 0;       // posted, not yet run
};

class ApartmentQueue {
 public:
  using Clock = std::chrono::steady_clock;

  ApartmentQueue();
  ApartmentQueue(const ApartmentQueue&) = delete;
  ApartmentQueue& operator=(const ApartmentQueue&) = delete;

  // Guards the queue, the end flag and every HeldObject of this apartment, so that a post,
  // a drop and the end of the apartment happen in one order for all threads.
  std::mutex& mutex() { return mutex_; }

  // REQUIRES: mutex() held. True once End has begun.
  bool EndedLocked() const { return ended_; }

  // REQUIRES: mutex() held and not ended. Queues `call`. Any thread.
  void PostLocked(std::function<void()> call);

  // REQUIRES: mutex() held. The references that End releases if they are still held then.
  void AddHeldLocked(std::shared_ptr<HeldObject> held);
  void RemoveHeldLocked(const HeldObject* held);

  // Apartment thread only. Runs posted calls one at a time as they arrive and returns at
  // `deadline`, or when the call running then returns; a call never shortens the wait.
  void RunCallsUntil(Clock::time_point deadline);

  // Apartment thread only. Runs the calls posted before it began, in their order; the ones
  // they post wait for the next run.
  void RunWaitingCalls();

  // Apartment thread only: true while a posted call runs.
  bool InPostedCall() const { return call_depth_ > 0; }

  bool IsApartmentThread() const { return std::this_thread::get_id() == thread_; }

  // Apartment thread only, once. Refuses every later post, drops the calls that never ran and
  // releases, on this thread, every reference still held.
  void End();

 private:
  // Apartment thread only, `lock` held on mutex_ and calls_ not empty: runs the first call,
  // with the lock let go while it runs and while its captures are destroyed (either may
  // post, drop or release, which take the lock); holds the lock again on return.
  void RunFirstCall(std::unique_lock<std::mutex>& lock);

  const std::thread::id thread_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> calls_;
  std::vector<std::shared_ptr<HeldObject>> held_;
  bool ended_ = false;
  int call_depth_ = 0;  // apartment thread only
};

// The calling thread's apartment, or null when it is in none. Set by the first CoInitialize
// and cleared by the last CoUninitialize.
std::shared_ptr<ApartmentQueue> CurrentApartmentQueue();
