// The store of one process, shared by its threads: every call runs under one lock, and a
// generation counter tells readers when what they cached may be stale.
//
// Threads: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/store/job_store.h"

class LockedJobStore {
 public:
  explicit LockedJobStore(std::unique_ptr<JobStore> store);
  LockedJobStore(const LockedJobStore&) = delete;
  LockedJobStore& operator=(const LockedJobStore&) = delete;

  // One write transaction on the store; bumps the generation when it is over.
  HRESULT Write(const std::function<HRESULT(JobStore*)>& work);
  // The same, on disk when it returns (JobStore::WriteDurably).
  HRESULT WriteDurably(const std::function<HRESULT(JobStore*)>& work);
  // A read on the store under its lock.
  HRESULT Read(const std::function<HRESULT(JobStore*)>& work);

  // Counts up whenever a job may have changed, in this process or another; readers reload
  // what they cached at an older value.
  std::uint64_t Generation();

  // The store's file, for texts that name it (store_errors.h).
  const std::string& path() const { return path_; }

 private:
  HRESULT WriteAs(HRESULT (JobStore::*write)(const std::function<HRESULT()>&),
                  const std::function<HRESULT(JobStore*)>& work);

  const std::string path_;
  std::mutex mutex_;
  std::unique_ptr<JobStore> store_;      // guarded by mutex_
  std::int64_t last_foreign_check_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> generation_{1};
};
