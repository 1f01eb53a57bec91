#include "service/jobs/locked_job_store.h"

#include <utility>

#include "service/store/clocks.h"

namespace {

// How stale a reader's view of other processes' changes may be: asking the store costs a
// query, and job objects ask for the generation at every getter.
constexpr std::int64_t kForeignCheckInterval = 20 * kNanosecondsPerMillisecond;

}  // namespace

LockedJobStore::LockedJobStore(std::unique_ptr<JobStore> store)
    : path_(store->path()), store_(std::move(store)) {}

HRESULT LockedJobStore::Write(const std::function<HRESULT(JobStore*)>& work) {
  return WriteAs(&JobStore::Write, work);
}

HRESULT LockedJobStore::WriteDurably(const std::function<HRESULT(JobStore*)>& work) {
  return WriteAs(&JobStore::WriteDurably, work);
}

HRESULT LockedJobStore::WriteAs(HRESULT (JobStore::*write)(const std::function<HRESULT()>&),
                                const std::function<HRESULT(JobStore*)>& work) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hr = (store_.get()->*write)([&] { return work(store_.get()); });
  }
  // Counted even for a rollback: cheaper than telling which writes reached the store.
  generation_.fetch_add(1);
  return hr;
}

HRESULT LockedJobStore::Read(const std::function<HRESULT(JobStore*)>& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  return work(store_.get());
}

std::uint64_t LockedJobStore::Generation() {
  std::int64_t now = MonotonicNanoseconds();
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - last_foreign_check_ >= kForeignCheckInterval) {
    last_foreign_check_ = now;
    bool changed = false;
    // A failed check counts as a change: a reader that reloads for nothing costs less than
    // one that keeps a stale view.
    if (FAILED(store_->CheckForeignChanges(&changed)) || changed) generation_.fetch_add(1);
  }
  return generation_.load();
}
