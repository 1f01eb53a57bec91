// CComObjectRootEx: the reference count and interface map of a COM object class. A class
// derives from it and from the interfaces it implements, lists them between BEGIN_COM_MAP and
// END_COM_MAP, and is instantiated as CComObject<Class> (platform/atl/com_object.h), which
// supplies IUnknown.
//
//   class CThing : public CComObjectRootEx<CComSingleThreadModel>, public IThing {
//    public:
//     BEGIN_COM_MAP(CThing)
//       COM_INTERFACE_ENTRY(IThing)
//     END_COM_MAP()
//   };
//
// Each listed interface needs an InterfaceIdOf specialisation (platform/atl/interface_id.h).
// IUnknown is answered through the first entry, so IUnknown and the interfaces map to the
// object's pointers for them, and IUnknown always to the same one.
#pragma once

#include "platform/atl/interface_id.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/win32/types.h"

// `object` is a pointer to the map's class, as void*; each function returns the pointer for
// the entry's interface, or for that interface's IUnknown, as void*.
struct InterfaceMapEntry {
  const IID* iid;  // null ends the map
  void* (*interface_of)(void* object);
  void* (*unknown_of)(void* object);
};

// Looks `riid` up in `map` for `object` (a pointer to the map's class). On success stores the
// interface pointer and returns S_OK without adding a reference; otherwise stores null and
// returns E_NOINTERFACE. E_POINTER for a null `ppv`.
HRESULT QueryInterfaceFromMap(void* object, const InterfaceMapEntry* map, REFIID riid, void** ppv);

template <typename ThreadModel>
class CComObjectRootEx {
 public:
  CComObjectRootEx() = default;
  CComObjectRootEx(const CComObjectRootEx&) = delete;
  CComObjectRootEx& operator=(const CComObjectRootEx&) = delete;

  // Each returns the new count.
  ULONG InternalAddRef() { return static_cast<ULONG>(ThreadModel::Increment(&reference_count_)); }
  ULONG InternalRelease() { return static_cast<ULONG>(ThreadModel::Decrement(&reference_count_)); }

 private:
  LONG reference_count_ = 0;
};

#define BEGIN_COM_MAP(x)                              \
 public:                                              \
  using ComMapClass = x;                              \
  static const InterfaceMapEntry* GetInterfaceMap() { \
    static const InterfaceMapEntry entries[] = {
#define COM_INTERFACE_ENTRY(I)                                                               \
  {&InterfaceIdOf<I>::value,                                                                 \
   [](void* object) -> void* { return static_cast<I*>(static_cast<ComMapClass*>(object)); }, \
   [](void* object) -> void* {                                                               \
     return static_cast<IUnknown*>(static_cast<I*>(static_cast<ComMapClass*>(object)));      \
   }},
#define END_COM_MAP()                                                                            \
  { nullptr, nullptr, nullptr }                                                                  \
  }                                                                                              \
  ;                                                                                              \
  return entries;                                                                                \
  }                                                                                              \
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) {                                      \
    return QueryInterfaceFromMap(static_cast<ComMapClass*>(this), GetInterfaceMap(), riid, ppv); \
  }
