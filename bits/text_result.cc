/*
 * Copies a handed-out text into a string and frees it, even if the copy throws.
 */
#include "bits/text_result.h"

namespace BITS {

void TakeText(LPWSTR text, std::u16string& out) {
  TaskMemoryPointer<WCHAR> block(text);
  out.clear();
  if (block != nullptr) out.assign(block.get());
}

}  // namespace BITS
