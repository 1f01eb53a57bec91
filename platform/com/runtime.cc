/*
 * Keeps COM state per thread: a count of nested initializations and the queue that stands for the
 * thread's apartment. The first CoInitialize creates the queue; the matching last CoUninitialize,
 * or the thread's exit, ends it. CoCreateInstance works only while the count is above zero and
 * gets its object from the factory found in the class table.
 */
#include "platform/com/runtime.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/com/apartment_queue.h"
#include "platform/com/class_table.h"
#include "platform/com/runtime_test_helper.h"

namespace {

struct ThreadComState {
  ~ThreadComState() {
    // A thread that ends inside its apartment ends the apartment too, so that the threads
    // holding references to it stop posting into a queue nobody will run.
    if (std::shared_ptr<ApartmentQueue> queue = std::move(apartment)) queue->End();
  }

  int initialize_count = 0;
  std::shared_ptr<ApartmentQueue> apartment;
  std::optional<HRESULT> forced_initialize_result;
};

thread_local ThreadComState thread_state;

}  // namespace

void ForceNextCoInitializeResult(HRESULT result) { thread_state.forced_initialize_result = result; }

HRESULT CoInitialize(LPVOID reserved) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Taken out before it is looked at, so it steers one call even if that call fails. A call
  // refused above for a non-null `reserved` leaves it pending.
  std::optional<HRESULT> forced = thread_state.forced_initialize_result;
  thread_state.forced_initialize_result.reset();
  if (forced && FAILED(*forced)) return *forced;
  HRESULT result = S_FALSE;
  if (thread_state.initialize_count == 0) {
    thread_state.apartment = std::make_shared<ApartmentQueue>();
    result = S_OK;
  }
  ++thread_state.initialize_count;
  // A forced success changes only the code returned; the count has gone up either way and needs
  // its CoUninitialize.
  return forced ? *forced : result;
}

void CoUninitialize() {
  if (thread_state.initialize_count == 0) return;
  if (--thread_state.initialize_count > 0) return;
  // Cleared first: what the releases below do runs outside the apartment.
  std::shared_ptr<ApartmentQueue> apartment = std::move(thread_state.apartment);
  apartment->End();
}

// Null on a thread that has no apartment.
std::shared_ptr<ApartmentQueue> CurrentApartmentQueue() { return thread_state.apartment; }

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
