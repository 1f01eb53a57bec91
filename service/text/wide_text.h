// Conversions between the UTF-16 of the interfaces and the store's text columns and the UTF-8
// that the service works in, and hand-over of texts through the task allocator. They are the
// platform's MultiByteToWideChar and WideCharToMultiByte (string_conversion.h), so that a text
// converts the same whichever layer converts it.
#pragma once

#include <string>
#include <string_view>

#include "platform/bits.h"

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; each maximal invalid part (a byte that starts no sequence, or a sequence
// cut short) becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The same conversions for names, which must arrive unchanged: false, with *out empty, when
// the text has no exact counterpart (a lone surrogate; bytes that are not UTF-8).
bool Utf16ToUtf8Exactly(std::u16string_view text, std::string* out);
bool Utf8ToUtf16Exactly(std::string_view text, std::u16string* out);

// Whether `text` is UTF-8 throughout, so that Utf8ToUtf16Exactly would take it.
bool IsUtf8(std::string_view text);

// The text up to its terminator; empty for null.
std::u16string WideOrEmpty(LPCWSTR text);

// Copies `text` into a task-allocator block for an [out] LPWSTR*. E_INVALIDARG for a null
// `out`, E_OUTOFMEMORY when no block can be had (then *out is null).
HRESULT CopyToTaskMemory(std::u16string_view text, LPWSTR* out);
