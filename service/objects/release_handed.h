// What an enumerator's Next does with the objects it handed out when a later one fails.
#pragma once

#include "platform/com/unknown.h"

// Releases the first `count` of `elements`, which a failed Next had handed out, and clears
// them, so that the caller gets nothing.
template <typename Element>
void ReleaseHanded(Element** elements, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    elements[i]->Release();
    elements[i] = nullptr;
  }
}
