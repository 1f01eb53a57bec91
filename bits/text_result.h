// The text result rule: how a text that the service hands out (zero-terminated UTF-16 from the
// task allocator) becomes a std::u16string owned by the program, and is freed.
//
// For one call that hands out one text, ReceiveText:
//   1. passes the address of a null text pointer to `call`;
//   2. on a failure result returns it at once: `out` keeps what it held and nothing is freed;
//   3. on any success result (S_OK, S_FALSE, others) empties `out`, copies the text into it
//      when the pointer is non-null, frees the text with CoTaskMemFree (never a null pointer)
//      and returns the result unchanged.
// ReceiveTexts does the same for a call that hands out two texts: one check of the result,
// then each text by itself, so that a null first text does not keep the second from being
// copied and freed.
//
// The copy's allocation failure propagates (std::bad_alloc); the service's blocks are freed
// all the same.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "platform/com/hresult.h"
#include "platform/com/task_memory.h"
#include "platform/win32/types.h"

namespace BITS {

struct TaskMemoryDeleter {
  void operator()(void* block) const { CoTaskMemFree(block); }
};

// A block from the task allocator (a text, a hash, a range array), freed once when the pointer
// goes; a null one is never freed.
template <typename T>
using TaskMemoryPointer = std::unique_ptr<T, TaskMemoryDeleter>;

// Step 3 of the rule for one text already handed out: empties `out`, then, if `text` is
// non-null, copies it into `out` and frees it.
void TakeText(LPWSTR text, std::u16string& out);

// `call` is invoked once as call(LPWSTR* text) and returns the service's HRESULT.
template <typename Call>
requires std::is_invocable_r_v<HRESULT, Call, LPWSTR*> HRESULT ReceiveText(std::u16string& out,
                                                                           Call&& call) {
  LPWSTR text = nullptr;
  HRESULT result = call(&text);
  if (FAILED(result)) return result;
  TakeText(text, out);
  return result;
}

// `call` is invoked once as call(LPWSTR* first_text, LPWSTR* second_text).
template <typename Call>
requires std::is_invocable_r_v<HRESULT, Call, LPWSTR*, LPWSTR*> HRESULT
ReceiveTexts(std::u16string& first, std::u16string& second, Call&& call) {
  LPWSTR first_text = nullptr;
  LPWSTR second_text = nullptr;
  HRESULT result = call(&first_text, &second_text);
  if (FAILED(result)) return result;
  // Owned before either copy starts, so a throwing first copy does not leak the second.
  TaskMemoryPointer<WCHAR> second_block(second_text);
  TakeText(first_text, first);
  TakeText(second_block.release(), second);
  return result;
}

}  // namespace BITS
