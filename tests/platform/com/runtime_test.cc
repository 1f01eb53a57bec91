/*
 * Tests CoInitialize and CoUninitialize, which are counted per thread, and CoCreateInstance, which
 * needs an apartment and a registered factory. Two classes are registered during static
 * initialization, one whose factory works and one whose factory fails. The tests share the main
 * thread, so each successful CoInitialize must be balanced, or the next test would get S_FALSE
 * where it expects S_OK. The helper ForceNextCoInitializeResult sets the result of the next call
 * on the calling thread.
 */
#include "platform/com/runtime.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/com/class_table.h"
#include "platform/com/runtime_test_helper.h"

namespace {

constexpr CLSID kCountedClass = {0x5A5A0001, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 1}};
constexpr CLSID kRefusingClass = {0x5A5A0002, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 2}};
constexpr CLSID kUnregisteredClass = {0x5A5A0003, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 3}};
constexpr IID kOtherInterface = {0x5A5A0004, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 4}};

// A free-threaded object that answers IUnknown only and counts its live instances.
class CountedObject : public IUnknown {
 public:
  // A plain int is enough, because the tests create and release these objects on the main thread
  // only.
  static inline int live = 0;

  CountedObject() { ++live; }
  virtual ~CountedObject() { --live; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

 private:
  ULONG count_ = 0;
};

HRESULT CreateCountedObject(REFIID riid, void** ppv) {
  auto* object = new CountedObject;
  // Holds the object during the query. If the query succeeds, the count goes 1, 2 and back to 1,
  // the caller's reference; if it is refused, the Release below brings it to 0 and deletes the
  // object.
  object->AddRef();
  HRESULT result = object->QueryInterface(riid, ppv);
  object->Release();
  return result;
}

// Breaks the factory contract on purpose: the runtime still hands out null on failure.
HRESULT RefuseWithGarbage(REFIID, void** ppv) {
  *ppv = reinterpret_cast<void*>(0x1);
  return E_ACCESSDENIED;
}

const bool registered = RegisterClassFactory(kCountedClass, CreateCountedObject) &&
                        RegisterClassFactory(kRefusingClass, RefuseWithGarbage);

// A non-null start value for out pointers: finding null afterwards proves that the runtime wrote
// it.
void* const kPoison = reinterpret_cast<void*>(0xDEAD);

}  // namespace

TEST(Runtime, InitializeIsCountedPerThread) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  std::thread([] {
    // Another thread is a new apartment.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  // Still inside: one success is not yet balanced.
  void* object = kPoison;
  // The answer tells which check was reached: outside an apartment it would be
  // CO_E_NOTINITIALIZED, as it is after the last CoUninitialize.
  EXPECT_EQ(CoCreateInstance(kUnregisteredClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  CoUninitialize();
  object = kPoison;
  // This class is registered, so only the missing apartment can explain the failure.
  EXPECT_EQ(CoCreateInstance(kCountedClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  // A fresh start after the end is a first time again.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(Runtime, UnbalancedUninitializeDoesNothing) {
  CoUninitialize();
  int reserved = 0;
  EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
  // S_OK shows that neither call above left a trace: the extra CoUninitialize did not push the
  // count below zero, and the refused CoInitialize did not raise it.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(Runtime, ForcedFailureEntersNoApartment) {
  ForceNextCoInitializeResult(E_FAIL);
  EXPECT_EQ(CoInitialize(nullptr), E_FAIL);
  void* object = kPoison;
  EXPECT_EQ(CoCreateInstance(kCountedClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  // The force applies once.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(Runtime, ForcedSuccessCodeStillEntersTheApartment) {
  ForceNextCoInitializeResult(S_FALSE);
  // The forced S_FALSE comes from a first entry, which would normally give S_OK. The thread really
  // is inside, so the creation below works and one CoUninitialize is due.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kCountedClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  object->Release();
  CoUninitialize();
  // S_OK again: the single CoUninitialize was enough to balance the forced success.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(Runtime, ForceAppliesToTheCallingThreadOnly) {
  ForceNextCoInitializeResult(E_FAIL);
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  // Also uses up the forced result, which would otherwise hit the next test on this thread.
  // Nothing was entered, so nothing has to be balanced.
  EXPECT_EQ(CoInitialize(nullptr), E_FAIL);
}

class CreateInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registered);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    // Checked after the apartment has ended, for each test of the fixture: an object that is still
    // alive here has leaked.
    EXPECT_EQ(CountedObject::live, 0);
  }
};

TEST_F(CreateInstanceTest, CreatesARegisteredClassWithOneReference) {
  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kCountedClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(CountedObject::live, 1);
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(CreateInstanceTest, FailuresLeaveTheOutPointerNull) {
  IUnknown* outer = new CountedObject;
  outer->AddRef();
  struct Case {
    const char* name;
    // These members are references, bound to constants that outlive the table.
    REFCLSID clsid;
    IUnknown* outer;
    DWORD context;
    REFIID riid;
    HRESULT expected;
  } cases[] = {
      {"unregistered class", kUnregisteredClass, nullptr, CLSCTX_ALL, IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"outer object", kCountedClass, outer, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"no context", kCountedClass, nullptr, 0, IID_IUnknown, E_INVALIDARG},
      {"interface not answered", kCountedClass, nullptr, CLSCTX_ALL, kOtherInterface,
       E_NOINTERFACE},
      {"factory fails", kRefusingClass, nullptr, CLSCTX_ALL, IID_IUnknown, E_ACCESSDENIED},
  };
  // Each row has one thing wrong, so the expected code has a single cause. In the last row the
  // factory leaves 0x1 in the pointer, and the runtime must still turn that into null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = kPoison;
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.riid, &object), c.expected);
    EXPECT_EQ(object, nullptr);
  }
  // Stands outside the table because there is no out pointer to check for null.
  EXPECT_EQ(CoCreateInstance(kCountedClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  // Only the outer object is alive: the refused creations left nothing behind.
  EXPECT_EQ(CountedObject::live, 1);
  outer->Release();
}
