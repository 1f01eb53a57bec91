/*
 * Checks a registration through CoCreateInstance, the way a program reaches the manager: creation
 * succeeds, fails with a scripted code, and finds no class once the registration has ended. The
 * fixture keeps COM initialized around each test and owns the scripted service, which outlives the
 * registration made in the test body.
 */
#include "tests/fakes/manager_class_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/com/runtime.h"
#include "tests/fakes/scripted_service.h"

namespace fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ManagerClassRegistrationTest : public ::testing::Test {
 protected:
  ManagerClassRegistrationTest() { CoInitialize(nullptr); }
  ~ManagerClassRegistrationTest() override { CoUninitialize(); }

  HRESULT CreateManager(void** out) {
    return CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_ALL,
                            IID_IBackgroundCopyManager, out);
  }

  ScriptedService service;
};

TEST_F(ManagerClassRegistrationTest, CoCreateInstanceReachesTheManager) {
  ManagerClassRegistration registration(service.manager());
  void* created = nullptr;
  ASSERT_EQ(CreateManager(&created), S_OK);
  EXPECT_EQ(created, service.manager().pointer());
  // Creation hands the caller one reference, which the Release below gives back.
  EXPECT_EQ(service.manager().references(), 1u);
  static_cast<IBackgroundCopyManager*>(created)->Release();
  EXPECT_THAT(service.log().calls(),
              ElementsAre("manager.CreateInstance(IBackgroundCopyManager)", "manager.Release"));
  EXPECT_THAT(service.log().violations(), IsEmpty());
}

TEST_F(ManagerClassRegistrationTest, CreationFailsWithTheScriptedCode) {
  ManagerClassRegistration registration(service.manager());
  service.manager().create_instance.Always(E_ACCESSDENIED);
  // Starting from a non-null pointer shows that the failing call itself clears the output.
  void* created = &service;
  EXPECT_EQ(CreateManager(&created), E_ACCESSDENIED);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(service.manager().references(), 0u);
}

TEST_F(ManagerClassRegistrationTest, TheClassIsUnknownAgainAfterwards) {
  { ManagerClassRegistration registration(service.manager()); }
  void* created = &service;
  // This code is expected because no factory was registered before, so the null one is put back.
  EXPECT_EQ(CreateManager(&created), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(created, nullptr);
}

}  // namespace
}  // namespace fakes
