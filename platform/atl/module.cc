/*
 * Holds the process-wide pointer to the current module and counts its locks atomically.
 */
#include "platform/atl/module.h"

namespace {

// Constant-initialised, so it is valid before any static constructor runs.
std::atomic<CComModule*> current_module{nullptr};

}  // namespace

CComModule::CComModule() { current_module.store(this); }

CComModule::~CComModule() {
  // Clears the pointer only while it still names this object, so destroying a replaced module
  // leaves its successor current.
  CComModule* self = this;
  current_module.compare_exchange_strong(self, nullptr);
}

LONG CComModule::Lock() { return lock_count_.fetch_add(1) + 1; }

LONG CComModule::Unlock() { return lock_count_.fetch_sub(1) - 1; }

LONG CComModule::GetLockCount() const { return lock_count_.load(); }

CComModule* CComModule::Current() { return current_module.load(); }
