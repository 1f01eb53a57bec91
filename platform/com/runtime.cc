#include "platform/com/runtime.h"

#include <optional>

#include "platform/com/class_table.h"
#include "platform/com/runtime_test_helper.h"

namespace {

struct ThreadComState {
  int initialize_count = 0;
  std::optional<HRESULT> forced_initialize_result;
};

thread_local ThreadComState thread_state;

}  // namespace

void ForceNextCoInitializeResult(HRESULT result) { thread_state.forced_initialize_result = result; }

HRESULT CoInitialize(LPVOID reserved) {
  if (reserved != nullptr) return E_INVALIDARG;
  std::optional<HRESULT> forced = thread_state.forced_initialize_result;
  thread_state.forced_initialize_result.reset();
  if (forced && FAILED(*forced)) return *forced;
  HRESULT result = thread_state.initialize_count == 0 ? S_OK : S_FALSE;
  ++thread_state.initialize_count;
  return forced ? *forced : result;
}

void CoUninitialize() {
  if (thread_state.initialize_count == 0) return;
  --thread_state.initialize_count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD cls_context, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (thread_state.initialize_count == 0) return CO_E_NOTINITIALIZED;
  if ((cls_context & CLSCTX_ALL) == 0) return E_INVALIDARG;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ClassFactoryFunction factory = FindClassFactory(rclsid);
  if (factory == nullptr) return REGDB_E_CLASSNOTREG;
  HRESULT result = factory(riid, ppv);
  if (FAILED(result)) *ppv = nullptr;
  return result;
}
