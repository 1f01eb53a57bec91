// Makes a ScriptedManager the class CLSID_BackgroundCopyManager of the class table, so that
// CoCreateInstance (RunSample's, say) reaches it; the factory registered before comes back
// when the registration ends. One registration at a time.
#pragma once

#include "tests/fakes/scripted_manager.h"

namespace fakes {

class ManagerClassRegistration {
 public:
  explicit ManagerClassRegistration(ScriptedManager& manager);
  ~ManagerClassRegistration();
  ManagerClassRegistration(const ManagerClassRegistration&) = delete;
  ManagerClassRegistration& operator=(const ManagerClassRegistration&) = delete;
};

}  // namespace fakes
