#include "platform/atl/text_conversion.h"

#include "platform/win32/string_conversion.h"

CA2W::CA2W(LPCSTR text) {
  if (text == nullptr) return;
  // Sized first, so that text that fits stays inside the object.
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
  text_ = inline_buffer_;
  if (units > kInlineUnits) {
    heap_buffer_ = std::make_unique<WCHAR[]>(static_cast<std::size_t>(units));
    text_ = heap_buffer_.get();
  }
  MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, text_, units);
}
