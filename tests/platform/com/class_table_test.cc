/*
 * Tests that a class factory is found by its whole class identifier and that a later registration
 * replaces an earlier one. The tests compare the addresses of the factories and do not call them,
 * so what these return plays no part.
 */
#include "platform/com/class_table.h"

#include <gtest/gtest.h>

namespace {

constexpr CLSID kFirstClass = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kSecondClass = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};

HRESULT FirstFactory(REFIID, void** ppv) {
  *ppv = nullptr;
  return E_NOTIMPL;
}

HRESULT SecondFactory(REFIID, void** ppv) {
  *ppv = nullptr;
  return E_FAIL;
}

}  // namespace

TEST(ClassTable, FindsWhatWasRegisteredByItsWholeIdentifier) {
  ASSERT_TRUE(RegisterClassFactory(kFirstClass, FirstFactory));
  EXPECT_EQ(FindClassFactory(kFirstClass), &FirstFactory);
  // Differs from the registered class in the last byte only.
  EXPECT_EQ(FindClassFactory(kSecondClass), nullptr);
}

TEST(ClassTable, RegisteringAgainReplacesTheFactory) {
  // An identifier that the other test does not use, so the order in which the tests run makes no
  // difference.
  constexpr CLSID kReplacedClass = {0x7E7E7E7E, 0x0003, 0x0004, {8, 7, 6, 5, 4, 3, 2, 1}};
  ASSERT_TRUE(RegisterClassFactory(kReplacedClass, FirstFactory));
  ASSERT_TRUE(RegisterClassFactory(kReplacedClass, SecondFactory));
  EXPECT_EQ(FindClassFactory(kReplacedClass), &SecondFactory);
}
