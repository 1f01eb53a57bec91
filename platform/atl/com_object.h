// CComObject<T>: a creatable COM object of class T (T derives from CComObjectRootEx and has
// an interface map, platform/atl/com_object_root.h). It supplies IUnknown and the destructor;
// while it lives it holds a lock on the process's CComModule (platform/atl/module.h).
//
// Counting follows T's threading model; with CComSingleThreadModel only the object's own
// thread may call it.
#pragma once

#include <new>

#include "platform/atl/module.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/win32/types.h"

template <typename T>
class CComObject : public T {
 public:
  // Creates an object with count 0: *pp carries no reference, the first AddRef or
  // QueryInterface takes the first one. E_POINTER for null pp; E_OUTOFMEMORY when the
  // allocation fails (caught here), *pp null.
  static HRESULT CreateInstance(CComObject<T>** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    try {
      *pp = new CComObject<T>();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  CComObject() {
    if (CComModule* process_module = CComModule::Current()) process_module->Lock();
  }

  virtual ~CComObject() {
    if (CComModule* process_module = CComModule::Current()) process_module->Unlock();
  }

  // IID_IUnknown and the map's interfaces: the interface pointer with one reference, S_OK.
  // Otherwise null and E_NOINTERFACE; E_POINTER for a null ppv.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    const HRESULT query_result = this->InternalQueryInterface(riid, ppv);
    if (SUCCEEDED(query_result)) AddRef();
    return query_result;
  }

  ULONG AddRef() override { return this->InternalAddRef(); }

  // Deletes the object when the count reaches 0, and returns 0 then.
  ULONG Release() override {
    const ULONG remaining_references = this->InternalRelease();
    if (remaining_references != 0) return remaining_references;
    // Held across the destruction, so that the module never reads as free while the object's
    // destructors still run.
    CComModule* process_module = CComModule::Current();
    if (process_module != nullptr) process_module->Lock();
    delete this;
    if (process_module != nullptr) process_module->Unlock();
    return 0;
  }
};
