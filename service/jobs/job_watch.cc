#include "service/jobs/job_watch.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "service/store/clocks.h"

namespace {

// How often the store is asked for other processes' writes while a callback waits: the
// events of a job that the service process moves reach the callback within a few of these.
constexpr std::int64_t kLookInterval = 25 * kNanosecondsPerMillisecond;

}  // namespace

void JobWatch::Watch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  woken_ = true;
  wake_.notify_all();
}

void JobWatch::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  wake_.notify_all();
}

void JobWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void JobWatch::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    const bool watching = !notifier_->WatchedJobs().empty();
    if (watching) {
      // A look costs a read per watched job: only when some process wrote since the last.
      if (std::uint64_t generation = store_->Generation(); generation != seen_generation_) {
        seen_generation_ = generation;
        LookAtOthers();
      }
    } else {
      std::lock_guard<std::mutex> look(look_mutex_);
      seen_.clear();
    }
    const std::int64_t now = MonotonicNanoseconds();
    std::int64_t deadline = now + kLookInterval;
    if (std::int64_t due = notifier_->Flush(now); due != 0) deadline = std::min(deadline, due);
    lock.lock();
    if (stopping_ || woken_) continue;
    // With no callback left there is nothing to look for until the next registration.
    if (!watching && deadline == now + kLookInterval) {
      wake_.wait(lock, [&] { return woken_ || stopping_; });
    } else {
      wake_.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline - now)),
                     [&] { return woken_ || stopping_; });
    }
  }
}

void JobWatch::LookNow(const GUID& id) {
  std::lock_guard<std::mutex> look(look_mutex_);
  LookAtLocked(id);
}

void JobWatch::LookAtOthers() {
  for (const GUID& id : notifier_->WatchedJobs()) {
    std::lock_guard<std::mutex> look(look_mutex_);
    LookAtLocked(id);
  }
}

void JobWatch::LookAtLocked(const GUID& id) {
  JobRecord record;
  StoredProgress progress;
  HRESULT hr = store_->Read([&](JobStore* store) {
    if (HRESULT load = store->LoadJob(id, &record); FAILED(load)) return load;
    return store->LoadProgress(id, &progress);
  });
  if (FAILED(hr)) return;
  const Seen now{record.modification_time, progress.bytes_filled, progress.files_transferred};
  auto [seen, first_look] = seen_.try_emplace(id, now);
  const Seen before = seen->second;
  seen->second = now;
  // Watching a job that tells its own moves would tell each of them twice; what it is now
  // is still taken in, so that the look after it is let go tells only what came since.
  if (told_here_(id)) return;
  // A job in TRANSFERRED or ERROR is reported at every look, the first included, and
  // whatever states it passed through since the last: the notifier tells each move once,
  // however many paths report it.
  if (record.state == BG_JOB_STATE_TRANSFERRED) {
    for (std::int64_t file = before.files_transferred; !first_look && file < now.files_transferred;
         ++file) {
      notifier_->FileTransferred(record, file);
    }
    notifier_->JobTransferred(record);
  } else if (record.state == BG_JOB_STATE_ERROR) {
    notifier_->JobFailed(record);
  } else if (IsFinalState(record.state)) {
    notifier_->Unregister(id);
    seen_.erase(id);
  } else if (!first_look) {
    // Files go in their order, so the ones that came in since are the next ones.
    for (std::int64_t file = before.files_transferred; file < now.files_transferred; ++file) {
      notifier_->FileTransferred(record, file);
    }
    const bool progressed = now.bytes_filled != before.bytes_filled;
    if (progressed || now.modification_time != before.modification_time) {
      notifier_->OtherModified(record, progressed);
    }
  }
}
