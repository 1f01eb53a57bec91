#include "tests/fakes/manager_class_registration.h"

#include <cstdlib>

#include "platform/com/class_table.h"

namespace fakes {
namespace {

// The class table takes plain functions, so the registered manager is reached through this.
ScriptedManager* registered_manager = nullptr;
ClassFactoryFunction previous_factory = nullptr;

HRESULT CreateRegisteredManager(REFIID riid, void** ppv) {
  if (registered_manager == nullptr) {
    if (ppv != nullptr) *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
  }
  return registered_manager->CreateInstance(riid, ppv);
}

}  // namespace

ManagerClassRegistration::ManagerClassRegistration(ScriptedManager& manager) {
  if (registered_manager != nullptr) std::abort();
  registered_manager = &manager;
  previous_factory = FindClassFactory(CLSID_BackgroundCopyManager);
  RegisterClassFactory(CLSID_BackgroundCopyManager, CreateRegisteredManager);
}

ManagerClassRegistration::~ManagerClassRegistration() {
  // A null factory is what FindClassFactory gives for a class never registered, so putting
  // it back makes the class unknown again.
  RegisterClassFactory(CLSID_BackgroundCopyManager, previous_factory);
  previous_factory = nullptr;
  registered_manager = nullptr;
}

}  // namespace fakes
