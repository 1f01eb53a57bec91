/*
 * Tests the reference counting and interface lookup of RefCountedObject through a small class over
 * a chain of two interfaces. Its destructor sets a flag that the test owns, so each test can tell
 * whether the object still exists after a Release, without touching it.
 */
#include "service/objects/ref_count.h"

#include <gtest/gtest.h>

namespace {

// The three IDs differ only in their last byte, so a lookup that compared less than the whole ID
// would confuse them.
inline constexpr IID IID_IFirst = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
inline constexpr IID IID_ISecond = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xC}};
inline constexpr IID IID_IUnanswered = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xD}};

class IFirst : public IUnknown {
 public:
  virtual int First() = 0;

 protected:
  ~IFirst() = default;
};

class ISecond : public IFirst {
 public:
  virtual int Second() = 0;

 protected:
  ~ISecond() = default;
};

class Counted final : public RefCountedObject<ISecond, IID_IFirst, IID_ISecond> {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  int First() override { return 1; }
  int Second() override { return 2; }

 private:
  // Private, so the tests can't delete the object directly; it has to go through Release.
  ~Counted() override { *destroyed_ = true; }

  bool* const destroyed_;
};

TEST(RefCountedObject, AnswersItsChainWithOnePointerAndOneReferenceEach) {
  bool destroyed = false;
  auto* object = new Counted(&destroyed);
  for (const IID* iid : {&IID_IUnknown, &IID_IFirst, &IID_ISecond}) {
    void* answer = nullptr;
    ASSERT_EQ(object->QueryInterface(*iid, &answer), S_OK);
    EXPECT_EQ(answer, static_cast<ISecond*>(object));
  }
  // The creator's reference and one per answer.
  EXPECT_EQ(object->Release(), 3u);
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(RefCountedObject, RefusesOtherInterfacesAndNullOutPointers) {
  bool destroyed = false;
  auto* object = new Counted(&destroyed);
  // Starts non-null, so the null check below proves that the refusal cleared it.
  void* answer = &destroyed;
  EXPECT_EQ(object->QueryInterface(IID_IUnanswered, &answer), E_NOINTERFACE);
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(object->QueryInterface(IID_IFirst, nullptr), E_POINTER);
  // Neither took a reference.
  EXPECT_EQ(object->AddRef(), 2u);
  object->Release();
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

}  // namespace
