/*
 * Answers interface queries by walking a null-terminated map; the caller adds the reference.
 */
#include "platform/atl/com_object_root.h"

HRESULT QueryInterfaceFromMap(void* object, const InterfaceMapEntry* map, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // Checked first, because the IUnknown answer below calls through the first entry.
  if (map[0].iid == nullptr) return E_NOINTERFACE;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *ppv = map[0].unknown_of(object);
    return S_OK;
  }
  for (const InterfaceMapEntry* entry = map; entry->iid != nullptr; ++entry) {
    if (IsEqualIID(riid, *entry->iid)) {
      *ppv = entry->interface_of(object);
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}
