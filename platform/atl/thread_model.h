// Threading models for CComObjectRootEx (platform/atl/com_object_root.h).
#pragma once

#include "platform/win32/types.h"

// For objects that live in one single-threaded apartment and are called only on its thread:
// the count changes by plain increments and decrements, with no locking.
struct CComSingleThreadModel {
  static LONG Increment(LONG* value) { return ++*value; }
  static LONG Decrement(LONG* value) { return --*value; }
};
