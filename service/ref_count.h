// The reference count of the service's objects, which any thread may use.
#pragma once

#include <atomic>

#include "platform/win32/types.h"

class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Zero means the caller released the last reference and must destroy the object.
  ULONG Remove() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Adds a reference unless the count already reached zero (the object is being destroyed).
  bool AddUnlessZero() {
    ULONG count = count_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  std::atomic<ULONG> count_{1};
};
