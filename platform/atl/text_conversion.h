// CA2W: narrow text as a wide string for the length of a statement or a scope, as in
//   job->AddFile(CA2W(argv[1]), CA2W(argv[2]));
#pragma once

#include <memory>

#include "platform/win32/types.h"

// Converts with MultiByteToWideChar(CP_THREAD_ACP, 0, ...), terminator included, so invalid
// bytes become U+FFFD. Text that needs up to kInlineUnits units (127 bytes of ASCII and its
// terminator) stays in the object; longer text goes to the heap, and a failed allocation
// throws std::bad_alloc. A null source gives a null pointer. The pointer is valid while the
// object lives.
class CA2W {
 public:
  static constexpr int kInlineUnits = 128;

  explicit CA2W(LPCSTR text);
  CA2W(const CA2W&) = delete;
  CA2W& operator=(const CA2W&) = delete;

  operator LPWSTR() const { return text_; }

 private:
  WCHAR inline_buffer_[kInlineUnits];
  std::unique_ptr<WCHAR[]> heap_buffer_;
  LPWSTR text_ = nullptr;
};
