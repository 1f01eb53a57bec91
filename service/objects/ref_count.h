// The reference count of the service's objects, which any thread may use, and the IUnknown
// of those objects that answer one chain of interfaces.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"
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

// IUnknown for an object that implements `Interface` and answers IID_IUnknown and `Iids`, each
// of which names `Interface` or one of its bases, with the one pointer. Made with `new`, it
// starts with the creator's reference; the last Release deletes it. Any thread.
template <typename Interface, const IID&... Iids>
class RefCountedObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) final {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && ((riid != Iids) && ...)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() final { return count_.Add(); }
  ULONG Release() final {
    ULONG count = count_.Remove();
    if (count == 0) delete this;
    return count;
  }

 protected:
  RefCountedObject() = default;
  virtual ~RefCountedObject() = default;

 private:
  RefCount count_;
};
