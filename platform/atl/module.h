// CComModule: the module object a program declares once, at namespace scope, so that it is
// constructed before main and destroyed after it. Every CComObject (platform/atl/com_object.h)
// holds a lock on it while it lives.
#pragma once

#include <atomic>

#include "platform/win32/types.h"

class CComModule {
 public:
  // Becomes the process's module, replacing any constructed earlier.
  CComModule();
  // Stops being the process's module.
  ~CComModule();
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  // Atomic; any thread. Each returns the new count.
  LONG Lock();
  LONG Unlock();

  // The number of locks held: the objects alive plus objects being destroyed. For tests.
  LONG GetLockCount() const;

  // The process's module, or null when none is constructed; objects created then lock nothing.
  static CComModule* Current();

 private:
  std::atomic<LONG> lock_count_{0};
};
