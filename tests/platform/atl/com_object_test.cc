/*
 * Tests how CComObject creates, counts, queries and destroys an object, and how its life is tied
 * to the module's lock count. Two small classes are wrapped in CComObject, and their destructors
 * report to the global `tally`, which the fixture resets before each test. An object starts with
 * no references, so a test has to take one through AddRef or QueryInterface and give it back
 * before the object goes away. The fixture expects a lock count of zero before and after each
 * test, so a leaked object shows up in the test that leaked it.
 */
#include "platform/atl/com_object.h"

#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atl/bits_interface_ids.h"
#include "platform/atl/com_object_root.h"
#include "platform/atl/module.h"
#include "platform/atl/thread_model.h"

namespace {

// {6D3E1A4F-0B7C-4E25-9A61-3F0C2B8D4E11}
constexpr IID IID_ITestPing = {
    0x6D3E1A4F, 0x0B7C, 0x4E25, {0x9A, 0x61, 0x3F, 0x0C, 0x2B, 0x8D, 0x4E, 0x11}};
// {6D3E1A4F-0B7C-4E25-9A61-3F0C2B8D4E12}
constexpr IID IID_ITestOther = {
    0x6D3E1A4F, 0x0B7C, 0x4E25, {0x9A, 0x61, 0x3F, 0x0C, 0x2B, 0x8D, 0x4E, 0x12}};

class ITestPing : public IUnknown {
 public:
  virtual int Ping() = 0;

 protected:
  // Protected and not virtual: an object cannot be deleted through a pointer to this interface,
  // only given up through Release.
  ~ITestPing() = default;
};

class ITestOther : public IUnknown {
 public:
  virtual int Other() = 0;

 protected:
  ~ITestOther() = default;
};

}  // namespace

// A specialization has to stand in the namespace of its template, here the global one, so the
// unnamed namespace is closed for these two and opened again after them.
template <>
struct InterfaceIdOf<ITestPing> {
  static constexpr const IID& value = IID_ITestPing;
};
template <>
struct InterfaceIdOf<ITestOther> {
  static constexpr const IID& value = IID_ITestOther;
};

namespace {

// The module that CComModule::Current() returns in this program, as LockCountIsAtomic checks. The
// lock counts in all the tests are read from it.
CComModule module;

struct Tally {
  int destroyed = 0;
  // No real count is negative, so -1 after a test means that the destructor of CTwoInterfaces did
  // not run.
  LONG module_locks_in_destructor = -1;
  bool fail_allocation = false;
};
Tally tally;

class CTwoInterfaces : public CComObjectRootEx<CComSingleThreadModel>,
                       public ITestPing,
                       public ITestOther {
 public:
  BEGIN_COM_MAP(CTwoInterfaces)
  COM_INTERFACE_ENTRY(ITestPing)
  COM_INTERFACE_ENTRY(ITestOther)
  END_COM_MAP()

  virtual ~CTwoInterfaces() {
    ++tally.destroyed;
    // CComObject derives from this class, so this runs after the body of its destructor. The value
    // recorded tells whether the module was still locked at that late point.
    tally.module_locks_in_destructor = module.GetLockCount();
  }

  int Ping() override { return 1; }
  int Other() override { return 2; }

  // CComObject<CTwoInterfaces> allocates through these, which fail on request as the
  // program's allocation operators do: by throwing.
  static void* operator new(std::size_t bytes) {
    // The flag stays set after the throw; the next SetUp clears it together with the rest of the
    // tally.
    if (tally.fail_allocation) throw std::bad_alloc();
    return ::operator new(bytes);
  }
  static void operator delete(void* block) { ::operator delete(block); }
};

// Shaped like the program's callback: one entry, the callback interface.
class CCallbackShaped : public CComObjectRootEx<CComSingleThreadModel>,
                        public IBackgroundCopyCallback {
 public:
  BEGIN_COM_MAP(CCallbackShaped)
  COM_INTERFACE_ENTRY(IBackgroundCopyCallback)
  END_COM_MAP()

  virtual ~CCallbackShaped() { ++tally.destroyed; }

  HRESULT JobTransferred(IBackgroundCopyJob*) override { return S_OK; }
  HRESULT JobError(IBackgroundCopyJob*, IBackgroundCopyError*) override { return S_OK; }
  HRESULT JobModification(IBackgroundCopyJob*, DWORD) override { return S_OK; }
};

constexpr IID kUnknownInterface = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class ComObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tally is global and outlives the fixture, so counts from the previous test would
    // otherwise add up with this one's.
    tally = Tally();
    ASSERT_EQ(module.GetLockCount(), 0);
  }
  void TearDown() override { EXPECT_EQ(module.GetLockCount(), 0); }
};

TEST_F(ComObjectTest, CreatedWithCountZeroAndTheModuleLocked) {
  CComObject<CTwoInterfaces>* object = reinterpret_cast<CComObject<CTwoInterfaces>*>(0x1);
  ASSERT_EQ(CComObject<CTwoInterfaces>::CreateInstance(&object), S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(module.GetLockCount(), 1);
  // One and not two: creation gave the caller no reference, although it has already locked the
  // module.
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(ComObjectTest, QueryInterfaceThenReleaseDeletesAndUnlocks) {
  CComObject<CCallbackShaped>* object = nullptr;
  ASSERT_EQ(CComObject<CCallbackShaped>::CreateInstance(&object), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The query took the first and only reference, so the object must live until the Release below.
  EXPECT_EQ(tally.destroyed, 0);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(ComObjectTest, TwoAddRefsAndOneReleaseLeaveOneReference) {
  CComObject<CCallbackShaped>* object = nullptr;
  ASSERT_EQ(CComObject<CCallbackShaped>::CreateInstance(&object), S_OK);
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(tally.destroyed, 0);
  // The module is locked once for the object, not once for each reference: there were two
  // references a moment ago, and the count is still 1.
  EXPECT_EQ(module.GetLockCount(), 1);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(ComObjectTest, UnknownAndCallbackInterfaceAreTheSameReferencedPointer) {
  CComObject<CCallbackShaped>* object = nullptr;
  ASSERT_EQ(CComObject<CCallbackShaped>::CreateInstance(&object), S_OK);
  void* unknown = nullptr;
  void* callback = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, &unknown), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IBackgroundCopyCallback, &callback), S_OK);
  EXPECT_EQ(unknown, callback);
  EXPECT_EQ(callback, static_cast<IBackgroundCopyCallback*>(object));
  // Two queries, two references.
  EXPECT_EQ(object->AddRef(), 3u);
  // Gives back the reference taken just to read the count. The count then goes 3, 2, 1 and reaches
  // 0 with the two releases that balance the queries.
  object->Release();
  static_cast<IUnknown*>(unknown)->Release();
  EXPECT_EQ(static_cast<IBackgroundCopyCallback*>(callback)->Release(), 0u);
}

TEST_F(ComObjectTest, OtherInterfacesAreRefusedWithNullAndNoReference) {
  CComObject<CCallbackShaped>* object = nullptr;
  ASSERT_EQ(CComObject<CCallbackShaped>::CreateInstance(&object), S_OK);
  object->AddRef();
  for (const IID* iid :
       {&IID_IBackgroundCopyCallback2, &IID_IBackgroundCopyJob, &kUnknownInterface, &GUID_NULL}) {
    // Starts out non-null, so that the null check proves that the refused query wrote to it.
    void* out = object;
    EXPECT_EQ(object->QueryInterface(*iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // Still the one reference taken above.
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ComObjectTest, EachMapEntryGivesItsInterfaceAndUnknownTheFirst) {
  CComObject<CTwoInterfaces>* object = nullptr;
  ASSERT_EQ(CComObject<CTwoInterfaces>::CreateInstance(&object), S_OK);
  ITestPing* ping = nullptr;
  ITestOther* other = nullptr;
  IUnknown* unknown = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_ITestPing, reinterpret_cast<void**>(&ping)), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_ITestOther, reinterpret_cast<void**>(&other)), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(ping->Ping(), 1);
  EXPECT_EQ(other->Other(), 2);
  // The object holds two IUnknown bases, one under each interface, so a direct cast from `object`
  // would be ambiguous. Going through `ping` selects the one under ITestPing, the first entry of
  // the map.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(ping));
  // Asked again through another interface, IUnknown is still the same pointer.
  IUnknown* again = nullptr;
  ASSERT_EQ(other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, unknown);
  // Four queries gave four references. These three releases leave the one held by `unknown`, which
  // keeps the object alive until the last line but one.
  again->Release();
  ping->Release();
  other->Release();
  EXPECT_EQ(tally.destroyed, 0);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(ComObjectTest, ModuleStaysLockedWhileTheObjectIsDestroyed) {
  CComObject<CTwoInterfaces>* object = nullptr;
  ASSERT_EQ(CComObject<CTwoInterfaces>::CreateInstance(&object), S_OK);
  object->AddRef();
  object->Release();
  // The 1 is the object's own lock, still held while its destructor ran. Without it the count
  // could reach zero with code of the object still to run.
  EXPECT_EQ(tally.module_locks_in_destructor, 1);
}

TEST_F(ComObjectTest, CreateInstanceFailures) {
  EXPECT_EQ(CComObject<CTwoInterfaces>::CreateInstance(nullptr), E_POINTER);
  tally.fail_allocation = true;
  // A junk value that must not survive: the bad_alloc from operator new has to come back as
  // E_OUTOFMEMORY with the pointer set to null, and with no lock left behind.
  CComObject<CTwoInterfaces>* object = reinterpret_cast<CComObject<CTwoInterfaces>*>(0x1);
  EXPECT_EQ(CComObject<CTwoInterfaces>::CreateInstance(&object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(module.GetLockCount(), 0);
}

// Eight threads each lock 10000 times and then unlock 10000 times, so the count may climb as far
// as 80000 above `before`. A single lost update would leave it off `before` at the end. This test
// does not use the fixture, hence its own starting value.
TEST(ComModule, LockCountIsAtomic) {
  ASSERT_EQ(CComModule::Current(), &module);
  const LONG before = module.GetLockCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) module.Lock();
      for (int i = 0; i < 10000; ++i) module.Unlock();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(module.GetLockCount(), before);
  EXPECT_EQ(module.Lock(), before + 1);
  EXPECT_EQ(module.Unlock(), before);
}

}  // namespace
